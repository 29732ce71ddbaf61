// ScopedCapture: a test helper (tests only; the program has no use for it) that, for its lifetime, makes the process-wide logger
// one that writes its lines into memory, so a test can assert on what the code under
// test logged:
//
//   log::ScopedCapture capture(log::Level::Info);
//   RunTheCode();
//   EXPECT_THAT(capture.Messages(), Contains("Will attempt sniffing off interface \"eth0\""));
//
// The lines are the real lines of the daemon's logger (time, zone, level, file and
// line included). Destruction closes the capturing logger and puts the previous one
// back, unchanged.
// Threading: construct and destroy on one thread; Lines and Messages from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace fathom::log {

// Keeps every line written to it, without its line feed.
// Thread-safe: mu_ guards lines_.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;
  void Flush() override {}
  void Close() override {}
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScopedCapture {
 public:
  explicit ScopedCapture(Level min = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  // Every line logged so far (waits until they are written), without line feeds.
  std::vector<std::string> Lines() const;
  // The message part of each line: what follows ") |  ".
  std::vector<std::string> Messages() const;
  // The capturing logger itself (its zone, counters).
  AsyncLogger& Capturing() const { return *logger_; }

 private:
  MemorySink* sink_ = nullptr;  // owned by logger_
  std::shared_ptr<AsyncLogger> logger_;
  LoggerPtr previous_;
};

}  // namespace fathom::log
