#include "logging/logger.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/lifecycle.hpp"
#include "logging/text.hpp"

namespace fathom::log {
namespace {

constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL"};

struct LevelWord {
  std::string_view word;
  Level level;
};
constexpr LevelWord kLevelWords[] = {
    {"trace", Level::Trace}, {"debug", Level::Debug},      {"info", Level::Info},
    {"warning", Level::Warn}, {"warn", Level::Warn},       {"error", Level::Error},
    {"err", Level::Error},   {"critical", Level::Critical}, {"crit", Level::Critical},
};

bool equalFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

// A batch the thread takes at once: it waits up to kGatherWindow for this many lines,
// so a burst of calls meets the thread on the queue lock once per batch rather than
// once per line (contention on that lock is most of an enabled call's cost).
constexpr std::size_t kGatherLines = 512;
constexpr std::chrono::microseconds kGatherWindow{200};

void appendTwoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string_view LevelName(Level level) noexcept { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<Level> ParseLevel(std::string_view word) noexcept {
  for (const LevelWord& w : kLevelWords) {
    if (equalFold(word, w.word)) return w.level;
  }
  return std::nullopt;
}

void StdioSink::Write(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stream_); }
void StdioSink::Flush() { std::fflush(stream_); }
void StdioSink::Close() { std::fflush(stream_); }

std::string_view AsyncLogger::LineFormatter::Format(const Entry& entry, std::string_view message) {
  int64_t second = entry.unixNanos / kNanosPerSecond;
  if (entry.unixNanos % kNanosPerSecond < 0) --second;
  if (second != second_) {
    // Once per second of log time: localtime_r takes the zone lock and is by far the
    // dearest step of a line.
    second_ = second;
    const auto t = static_cast<time_t>(second);
    struct tm tm {};
    prefix_.clear();
    if (localtime_r(&t, &tm) != nullptr) {
      fmt::format_to(std::back_inserter(prefix_), "{:04}-", tm.tm_year + 1900);
      appendTwoDigits(prefix_, tm.tm_mon + 1);
      prefix_ += '-';
      appendTwoDigits(prefix_, tm.tm_mday);
      prefix_ += ' ';
      appendTwoDigits(prefix_, tm.tm_hour);
      prefix_ += ':';
      appendTwoDigits(prefix_, tm.tm_min);
      prefix_ += ':';
      appendTwoDigits(prefix_, tm.tm_sec);
    } else {
      fmt::format_to(std::back_inserter(prefix_), "{}", second);
    }
    prefix_ += ' ';
    prefix_ += zone_;
    prefix_ += " | ";
  }
  line_.clear();
  line_ += prefix_;
  line_ += LevelName(entry.level);
  line_ += " | (";
  line_ += entry.site.file;
  line_ += ':';
  const fmt::format_int lineNumber(entry.site.line);
  line_.append(lineNumber.data(), lineNumber.size());
  line_ += ") |  ";
  line_ += message;
  line_ += '\n';
  return line_;
}

LoggerResult AsyncLogger::New(Level min, SinkPtr sink) {
  return New(min, std::move(sink), LocalZoneAbbreviation());
}

LoggerResult AsyncLogger::New(Level min, SinkPtr sink, std::string zone) {
  try {
    auto logger = std::make_shared<AsyncLogger>(Private{}, min, std::move(sink), std::move(zone));
    logger->thread_ = std::jthread([raw = logger.get()] {
      try {
        raw->run();
      } catch (const std::bad_alloc&) {
        // Not through the log: the hook would wait for this very thread.
        ExitOutOfMemory("the logging thread", /*useHook=*/false);
      }
    });
    return logger;
  } catch (const std::exception& e) {
    return Errorf("cannot start the logging thread: {}", e.what());
  }
}

AsyncLogger::AsyncLogger(Private, Level min, SinkPtr sink, std::string zone)
    : Logger(min), zone_(std::move(zone)), sink_(std::move(sink)) {}

AsyncLogger::~AsyncLogger() { Close(); }

void AsyncLogger::Log(Level level, const CallSite& site, int64_t unixNanos, std::string_view message) noexcept {
  if (level < MinLevel()) return;
  try {
    std::unique_lock lock(mu_);
    if (closed_) {
      ++droppedAfterClose_;
      return;
    }
    if (queue_.entries.size() >= kOverflowLines) {
      ++overflows_;
      std::fprintf(stdout, "fathom: %zu log lines waiting; the logging call writes them itself\n",
                   queue_.entries.size());
      ++overflowWaiters_;
      if (gathering_) work_.notify_one();
      done_.wait(lock, [&] { return !writing_; });
      --overflowWaiters_;
      writeTurn(lock, /*forceFlush=*/true);
      if (closed_) {
        ++droppedAfterClose_;
        return;
      }
    }
    const auto offset = static_cast<uint32_t>(queue_.text.size());
    queue_.text.append(message);
    queue_.entries.push_back(Entry{unixNanos, site, level, offset, static_cast<uint32_t>(message.size())});
    ++queued_;
    const bool wake = threadIdle_ || (gathering_ && queue_.entries.size() == kGatherLines);
    lock.unlock();
    // After unlocking, so the woken thread does not run into the lock still held.
    if (wake) work_.notify_one();
  } catch (...) {
    // Out of memory while queuing: the line is lost, the caller goes on.
  }
}

void AsyncLogger::writeTurn(std::unique_lock<std::mutex>& lock, bool forceFlush) {
  writing_ = true;
  std::swap(queue_, turnBatch_);
  lock.unlock();

  const std::string_view text = turnBatch_.text;
  for (const Entry& entry : turnBatch_.entries) {
    try {
      sink_->Write(formatter_.Format(entry, text.substr(entry.offset, entry.size)));
    } catch (...) {
      // Out of memory formatting or buffering this line: it is lost, the turn goes on
      // (a turn that ended here would leave writing_ set and every caller waiting).
    }
  }
  const uint64_t count = turnBatch_.entries.size();
  turnBatch_.entries.clear();
  turnBatch_.text.clear();

  lock.lock();
  unflushed_ += count;
  // While more lines wait, the next turn follows at once and the sink's buffer keeps
  // filling: one write to the file per burst, not per turn. Whoever needs the lines
  // out (a flusher, a closer, an overflowing caller) or an empty queue ends that.
  if (forceFlush || queue_.entries.empty() || flushWaiters_ > 0 || overflowWaiters_ > 0 || closed_) {
    lock.unlock();
    try {
      sink_->Flush();
    } catch (...) {
    }
    lock.lock();
    written_ += unflushed_;
    unflushed_ = 0;
  }
  writing_ = false;
  done_.notify_all();
  if (threadIdle_) work_.notify_one();
}

void AsyncLogger::run() {
  std::unique_lock lock(mu_);
  // Callers waiting to write an overflow go first: they took their decision on the
  // lines now queued.
  auto canWrite = [&] { return !queue_.entries.empty() && !writing_ && overflowWaiters_ == 0; };
  auto finished = [&] { return closed_ && queue_.entries.empty() && !writing_ && overflowWaiters_ == 0; };
  // Someone needs the lines out now.
  auto urgent = [&] {
    return queue_.entries.size() >= kGatherLines || flushWaiters_ > 0 || overflowWaiters_ > 0 || closed_;
  };
  for (;;) {
    threadIdle_ = true;
    work_.wait(lock, [&] { return canWrite() || finished(); });
    threadIdle_ = false;
    if (!canWrite()) return;
    if (!urgent()) {
      gathering_ = true;
      work_.wait_for(lock, kGatherWindow, urgent);
      gathering_ = false;
    }
    if (canWrite()) writeTurn(lock, /*forceFlush=*/false);
  }
}

void AsyncLogger::Flush() noexcept {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  // A turn running now flushes at its end for us; the thread never idles with lines
  // left unflushed, since the turn that empties the queue flushes.
  ++flushWaiters_;
  if (gathering_) work_.notify_one();
  done_.wait(lock, [&] { return written_ >= target; });
  --flushWaiters_;
}

void AsyncLogger::Close() noexcept {
  std::lock_guard closing(closeMu_);
  if (sinkClosed_) return;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    work_.notify_one();
  }
  // The thread writes what is queued before it ends; an overflowing caller that holds
  // the turn finishes first.
  if (thread_.joinable()) thread_.join();
  sink_->Close();
  sinkClosed_ = true;
}

uint64_t AsyncLogger::Overflows() const {
  std::lock_guard lock(mu_);
  return overflows_;
}

uint64_t AsyncLogger::DroppedAfterClose() const {
  std::lock_guard lock(mu_);
  return droppedAfterClose_;
}

}  // namespace fathom::log
