// Logger: one levelled output with its own writing thread, and Sink, the place its
// lines go (standard output, the size-rolled file, memory in tests).
//
// A log call only queues its message with the call's time, level and site; the
// logger's thread turns each queued entry into a line and hands it to the sink, in
// call order. The queue is bounded by the overflow rule: a call that finds
// kOverflowLines or more lines waiting prints a notice on standard output and writes
// every waiting line itself before it queues its own, so a burst slows its callers
// instead of growing without bound. The thread takes lines in batches (it lets a
// burst gather for a fraction of a millisecond) and writes to the sink once per
// burst; Flush and Close cut that short.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace fathom::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error, Critical };

// The level in capitals, as lines print it: TRACE ... CRITICAL.
std::string_view LevelName(Level level) noexcept;

// The level a configured word selects (letter case ignored); nullopt for any other
// word, the empty one included.
std::optional<Level> ParseLevel(std::string_view word) noexcept;

// Where a log call was written. `file` is the base name of the source file and points
// at static text.
struct CallSite {
  const char* file = "";
  uint32_t line = 0;
};

// Receives whole lines (each ends in a line feed) from the one thread that holds a
// logger's writing turn; Close is called once that thread has ended. A sink shared
// with other writers must guard itself.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Hands buffered bytes to the operating system.
  virtual void Flush() = 0;
  // Flushes and releases the output; later writes may be dropped.
  virtual void Close() = 0;
};
using SinkPtr = std::unique_ptr<Sink>;

// Writes to standard output (or error) through stdio, so the lines keep their place
// among other output of the process.
class StdioSink final : public Sink {
 public:
  explicit StdioSink(FILE* stream = stdout) : stream_(stream) {}
  void Write(std::string_view line) override;
  void Flush() override;
  void Close() override;  // only flushes: the stream stays open

 private:
  FILE* stream_;
};

// The common face of the process-wide logger slot.
// Thread-safe: every member may be called from any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Level MinLevel() const noexcept { return min_; }
  // Records one message; below MinLevel, or once closed, it is dropped.
  virtual void Log(Level level, const CallSite& site, int64_t unixNanos, std::string_view message) noexcept = 0;
  // Returns once every line logged before the call has been handed to the output.
  virtual void Flush() noexcept = 0;
  // Writes every waiting line, closes the output and stops the logger's thread.
  // Idempotent; lines logged afterwards are dropped.
  virtual void Close() noexcept = 0;

 protected:
  explicit Logger(Level min) : min_(min) {}

 private:
  const Level min_;
};
using LoggerPtr = std::shared_ptr<Logger>;

class AsyncLogger;
using LoggerResult = fathom::Result<std::shared_ptr<AsyncLogger>>;

// The logger that initLogging builds. Lines read
//   2026-12-17 20:15:03 UTC | INFO | (sniffer.cpp:212) |  message
// with the local date and time of the call and the zone abbreviation in force when the
// logger was built.
// Thread-safe: Log, Flush and Close from any thread. mu_ guards the queue and the
// counters; the sink, the spare batch and the line formatter belong to whichever
// thread holds the writing turn (writing_ set under mu_), never to two at once.
class AsyncLogger final : public Logger {
 public:
  // Lines waiting at a call from which that call writes them itself.
  static constexpr std::size_t kOverflowLines = 10'000;

  // Builds the logger and starts its thread; the zone abbreviation is read now.
  static LoggerResult New(Level min, SinkPtr sink);
  // Same, with a given zone text (printed as given).
  static LoggerResult New(Level min, SinkPtr sink, std::string zone);
  ~AsyncLogger() override;

  void Log(Level level, const CallSite& site, int64_t unixNanos, std::string_view message) noexcept override;
  void Flush() noexcept override;
  void Close() noexcept override;

  const std::string& Zone() const noexcept { return zone_; }
  // Calls that found kOverflowLines or more lines waiting.
  uint64_t Overflows() const;
  // Lines refused because the logger was closed.
  uint64_t DroppedAfterClose() const;

  // Construction goes through New (make_shared needs a public constructor).
  struct Private {};
  AsyncLogger(Private, Level min, SinkPtr sink, std::string zone);

 private:
  struct Entry {
    int64_t unixNanos;
    CallSite site;
    Level level;
    uint32_t offset;  // of the message in Batch::text
    uint32_t size;
  };
  // Entries with their message bytes side by side; swapping two batches hands the
  // queue to the writer without copying, and cleared batches keep their storage.
  struct Batch {
    std::vector<Entry> entries;
    std::string text;
  };

  // Formats entries into lines; keeps the date-and-time text of the last second seen.
  class LineFormatter {
   public:
    explicit LineFormatter(const std::string& zone) : zone_(zone) {}
    std::string_view Format(const Entry& entry, std::string_view message);

   private:
    const std::string& zone_;
    int64_t second_ = INT64_MIN;
    std::string prefix_;  // "date time ZONE | " of second_
    std::string line_;
  };

  void run();
  // Takes the writing turn, writes every queued line and gives the turn back; the
  // sink is flushed when the queue is empty, someone waits for the lines or
  // `forceFlush`. Called with `lock` held on mu_ and the turn free; returns with it held.
  void writeTurn(std::unique_lock<std::mutex>& lock, bool forceFlush);

  const std::string zone_;
  SinkPtr sink_;                 // writing turn
  Batch turnBatch_;              // writing turn
  LineFormatter formatter_{zone_};  // writing turn

  // mu_ guards every field from here to closed_ (std::mutex carries no clang
  // annotations, so this is stated rather than checked).
  mutable std::mutex mu_;
  std::condition_variable work_;  // the thread: lines queued, turn free, stop
  std::condition_variable done_;  // flushers and overflowing callers: a turn ended
  Batch queue_;
  uint64_t queued_ = 0;      // lines ever queued
  uint64_t written_ = 0;    // lines ever handed to the sink and flushed
  uint64_t unflushed_ = 0;  // lines handed to the sink since its last flush
  int flushWaiters_ = 0;    // Flush calls waiting
  uint64_t overflows_ = 0;
  uint64_t droppedAfterClose_ = 0;
  int overflowWaiters_ = 0;  // callers waiting for the turn
  bool writing_ = false;     // someone holds the writing turn
  bool threadIdle_ = false;  // the thread waits on work_ for lines
  bool gathering_ = false;   // the thread waits on work_ for a batch to fill
  bool closed_ = false;      // no more lines are accepted
  bool sinkClosed_ = false;  // Close's own, under closeMu_
  std::mutex closeMu_;       // serialises Close

  std::jthread thread_;
};

}  // namespace fathom::log
