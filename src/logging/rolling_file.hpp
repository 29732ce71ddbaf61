// RollingFile: the size-rolled log file. It counts the bytes of the current file (an
// existing file's size counts) and, before a line, rolls once the count has reached
// the limit: the file is renamed to `<name>.<n>` with n one above the highest roll
// present, and the oldest rolls are deleted until the newest kMaxRolls remain. Names
// whose suffix is not a decimal number are left alone.
//
// Faults never reach the caller: each is reported as one line on standard error, the
// line concerned is lost, and the next line tries again. Lines are buffered and handed
// to the file on Flush (the logger flushes after every batch), so a failing write loses
// the buffered lines with it.
//
// Thread-safe: Write, Flush and Close take mu_, which guards every field.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace fathom::log {

class RollingFile final : public Sink {
 public:
  static constexpr int64_t kMaxFileBytes = 100'000;
  static constexpr int kMaxRolls = 5;

  explicit RollingFile(std::string path, int64_t maxFileBytes = kMaxFileBytes, int maxRolls = kMaxRolls);
  ~RollingFile() override;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  void Write(std::string_view line) override;
  void Flush() override;
  void Close() override;

 private:
  bool openLocked();
  bool rollLocked();
  bool flushLocked();
  void closeLocked();

  const std::string path_;
  const std::string dir_;   // "." for a path without directory part
  const std::string base_;  // the file's name
  const int64_t maxFileBytes_;
  const int maxRolls_;

  std::mutex mu_;
  int fd_ = -1;
  int64_t count_ = 0;  // bytes of the open file, buffered ones included; 0 when none is open
  std::string buffer_;
  std::size_t bufferedLines_ = 0;
};

}  // namespace fathom::log
