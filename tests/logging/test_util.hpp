// Shared pieces of the logging tests: a temporary directory, a TZ setting for the
// length of a test, and a sink that can hold the logger's writer at a gate.
#pragma once

#include "support/eventually.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logger.hpp"

namespace fathom::log::testing {

// A fresh directory under TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fathom-log-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets TZ (and re-reads it) for its lifetime.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  void Set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Records every line with the thread that wrote it. While the gate is shut, Write
// blocks, which holds the logger's writing turn, so a test can pile lines up.
class GateSink final : public Sink {
 public:
  struct Written {
    std::string line;
    std::thread::id thread;
  };

  explicit GateSink(bool open) : open_(open) {}

  void Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    lines_.push_back({std::string(line), std::this_thread::get_id()});
  }
  void Flush() override {}
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until a writer has reached the gate.
  void AwaitWriter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ > 0; });
  }
  std::vector<Written> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  bool closed_ = false;
  int entered_ = 0;
  std::vector<Written> lines_;
};

using fathom::testing::Eventually;

}  // namespace fathom::log::testing
