#include "logging/log.hpp"

#include <time.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "base/clock.hpp"
#include "logging/rolling_file.hpp"

namespace fathom::log {
namespace {

constexpr std::string_view kConsoleLevelNames[] = {"Trace", "Debug", "Info", "Warn", "Error", "Critical"};

// In force until the first initLogging: writes every level straight to standard
// output as `<unix nanos> [Level] message`. It has no thread, so a process that logs
// before (or without) configuring logging needs nothing started or stopped.
// Thread-safe: mu_ serialises writes.
class ConsoleLogger final : public Logger {
 public:
  ConsoleLogger() : Logger(Level::Trace) {}

  void Log(Level level, const CallSite&, int64_t unixNanos, std::string_view message) noexcept override {
    std::lock_guard lock(mu_);
    fmt::print(stdout, "{} [{}] {}\n", unixNanos, kConsoleLevelNames[static_cast<std::size_t>(level)], message);
  }
  void Flush() noexcept override {
    std::lock_guard lock(mu_);
    std::fflush(stdout);
  }
  void Close() noexcept override { Flush(); }

 private:
  std::mutex mu_;
};

// The process-wide slot. mu_ guards current; every log call holds it while it hands
// its line over, so installing a logger and logging never interleave.
struct Slot {
  std::mutex mu;
  std::shared_ptr<ConsoleLogger> console = std::make_shared<ConsoleLogger>();
  LoggerPtr current = console;
};

Slot& slot() {
  // Never destroyed: threads that log during exit must still find a logger.
  static Slot* s = new Slot;
  return *s;
}

int64_t wallNanos() noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

}  // namespace

namespace detail {

void vlog(Level level, const CallSite& site, fmt::string_view pattern, fmt::format_args args) noexcept {
  const int64_t now = wallNanos();
  try {
    fmt::memory_buffer message;
    try {
      fmt::vformat_to(fmt::appender(message), pattern, args);
    } catch (const std::exception& e) {
      // A value whose formatter failed at run time: keep the line, show the fault.
      message.clear();
      fmt::format_to(fmt::appender(message), "[log format fault: {}] {}", e.what(),
                     std::string_view(pattern.data(), pattern.size()));
    }
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    s.current->Log(level, site, now, std::string_view(message.data(), message.size()));
  } catch (...) {
    // Out of memory: the line is lost, the caller goes on.
  }
}

}  // namespace detail

LoggerPtr Exchange(LoggerPtr next) {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  detail::gMinLevel.store(static_cast<int>(next->MinLevel()), std::memory_order_relaxed);
  return std::exchange(s.current, std::move(next));
}

void Install(LoggerPtr next) {
  LoggerPtr previous = Exchange(std::move(next));
  previous->Flush();
  if (previous != slot().console) previous->Close();
}

void Flush() noexcept {
  LoggerPtr current;
  {
    Slot& s = slot();
    std::lock_guard lock(s.mu);
    current = s.current;
  }
  // Outside the slot lock: a flush may wait for a full queue to drain, and callers
  // on other threads should only wait behind it if they overflow themselves.
  current->Flush();
}

LoggerResult initLogging(bool toFile, std::string_view level, const std::string& logPath) {
  return initLogging(toFile ? Destination::File : Destination::Stdout, level, logPath);
}

LoggerResult initLogging(Destination to, std::string_view level, const std::string& logPath) {
  std::optional<Level> selected = ParseLevel(level);
  if (!selected) Info("Configured log level \"{}\" unknown - defaulting to WARNING level.", level);
  SinkPtr sink;
  if (to == Destination::File) {
    // Opened now: a start-up whose log file cannot be used stops with the reason
    // rather than lose every line (later faults only lose the lines they touch).
    auto file = std::make_unique<RollingFile>(logPath);
    if (fathom::Error err = file->Open()) {
      Critical("Unable to initiate logger: {}", err);
      return err;
    }
    sink = std::move(file);
  } else {
    sink = std::make_unique<StdioSink>(to == Destination::Stderr ? stderr : stdout);
  }
  LoggerResult built = AsyncLogger::New(selected.value_or(Level::Warn), std::move(sink));
  if (!built) {
    Critical("Unable to initiate logger: {}", built.Err());
    return built;
  }
  Install(built.Value());
  return built;
}

}  // namespace fathom::log
