// RollingFile: the size-rolled log file. It counts the bytes of the current file (an
// existing file's size counts) and, before a line, rolls once the count has reached
// the limit: the file is renamed to `<name>.<n>` with n one above the highest roll
// present, and the oldest rolls are deleted until the newest kMaxRolls remain. Names
// whose suffix is not a decimal number are left alone. Only regular files are rolls:
// a roll name taken by anything else (a directory, a link, a FIFO) is passed over with
// a notice on standard error, and the file is renamed to the next free number.
//
// The file is only ever a regular file reached without a symbolic link of anyone
// else's: the file is opened without following a link at all, and without waiting (a
// FIFO never holds the opener); anything that is not a regular file once open is
// refused. The directory is opened without following a link in its last component,
// with one exception: a link that root owns, to a directory that neither its group nor
// others may write, is followed once (the layout systemd makes for a DynamicUser=
// unit's LogsDirectory=: /var/log/NAME -> private/NAME). The link is read at the first
// open only; reopens and rolls use the directory it led to, so no link is read once
// privileges are gone. A file it creates gets mode 0640, whatever the process's
// file-creation mask; a directory it creates, mode 0755.
//
// Faults never reach the caller: each is reported as one line on standard error, the
// line concerned is lost, and the next line tries again. A roll that cannot be made
// loses nothing: the file stays open and takes the lines past the limit, and the roll
// is tried again once another limit's worth has been written, then twice that, and so
// on (up to 64 limits' worth). Lines are buffered and handed
// to the file on Flush (the logger flushes after every batch), so a failing write loses
// the buffered lines with it. Open tells the caller at once whether the file can be
// used, for a start-up that should not go on without its log.
//
// Thread-safe: Write, Flush and Close take mu_, which guards every field.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "logging/logger.hpp"

namespace fathom::log {

class RollingFile final : public Sink {
 public:
  static constexpr int64_t kMaxFileBytes = 100'000;
  static constexpr int kMaxRolls = 5;

  explicit RollingFile(std::string path, int64_t maxFileBytes = kMaxFileBytes, int maxRolls = kMaxRolls);
  ~RollingFile() override;

  // Opens (or creates) the file now rather than at the first line; the reason when it
  // cannot be used. Nothing is printed.
  fathom::Error Open();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  void Write(std::string_view line) override;
  void Flush() override;
  void Close() override;

 private:
  // Opens the directory and the file; the reason on failure, with nothing open.
  fathom::Error tryOpenLocked();
  bool openLocked();
  // Rolls the open file; when it cannot, the file stays open and the next try waits.
  void rollLocked();
  bool flushLocked();
  void closeLocked();

  const std::string path_;
  const std::string dir_;   // "." for a path without directory part
  std::string openDir_;     // the directory as first opened: dir_, or where its link led
  const std::string base_;  // the file's name
  const int64_t maxFileBytes_;
  const int maxRolls_;

  std::mutex mu_;
  int fd_ = -1;
  int dirFd_ = -1;  // the directory the open file was found in; rolls happen there
  int64_t count_ = 0;  // bytes of the open file, buffered ones included; 0 when none is open
  int64_t rollAt_ = 0;  // the count at which the open file is rolled
  int64_t rollWait_ = maxFileBytes_;  // bytes before a failed roll is tried again
  std::string buffer_;
  std::size_t bufferedLines_ = 0;
};

// Gives `uid`/`gid` the log directory and the log file at `path` that this process
// created (and nothing else: an operator's existing file or directory keeps its owner).
// Faults are logged as warnings.
void HandOverLog(const std::string& path, uid_t uid, gid_t gid);

}  // namespace fathom::log
