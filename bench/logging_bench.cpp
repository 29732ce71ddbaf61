// Logging costs: a call below the minimum level (must stay a level test: no
// formatting, no allocation), an enabled call as its caller sees it, and the logging
// thread's rate writing to the size-rolled file with the daemon's limits.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "logging/log.hpp"
#include "logging/rolling_file.hpp"

namespace fathom::log {
namespace {

constexpr std::string_view kIface = "enp3s0f1";
// Lines per writer measurement: below the overflow threshold, so the logger's own
// thread writes all of them.
constexpr std::size_t kWriterBatch = AsyncLogger::kOverflowLines - 1;
constexpr std::size_t kLatencySamples = 1'000'000;

// A directory for the log files of one benchmark, removed afterwards.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fathom-logbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string LogPath() const { return (path_ / "fathom.log").string(); }

 private:
  std::filesystem::path path_;
};

// Installs a logger for the benchmark's duration and puts the previous one back.
class Installed {
 public:
  explicit Installed(std::shared_ptr<AsyncLogger> logger) : logger_(std::move(logger)) {
    previous_ = Exchange(logger_);
  }
  ~Installed() {
    Exchange(previous_);
    logger_->Close();
  }
  AsyncLogger& logger() { return *logger_; }

 private:
  std::shared_ptr<AsyncLogger> logger_;
  LoggerPtr previous_;
};

int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<AsyncLogger> fileLogger(Level min, const std::string& path) {
  return AsyncLogger::New(min, std::make_unique<RollingFile>(path)).Value();
}

void BM_DisabledCall(benchmark::State& state) {
  BenchDir dir;
  Installed installed(fileLogger(Level::Warn, dir.LogPath()));
  const uint64_t allocs = bench::AllocationCount();
  int64_t i = 0;
  for (auto _ : state) {
    Info("Will attempt sniffing off interface {} (attempt {})", kIface, i);
    ++i;
    benchmark::ClobberMemory();
  }
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::AllocationCount() - allocs),
                                                   benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DisabledCall);

// Mean time per enabled call to the caller, writing to the rolled file as the daemon
// does (the logging thread runs beside it; a caller that overflows pays for it here).
void BM_EnabledCall(benchmark::State& state) {
  static BenchDir* dir;
  static Installed* installed;
  if (state.thread_index() == 0) {
    dir = new BenchDir;
    installed = new Installed(fileLogger(Level::Info, dir->LogPath()));
  }
  const uint64_t allocs = bench::AllocationCount();
  int64_t i = 0;
  for (auto _ : state) {
    Info("Will attempt sniffing off interface {} (attempt {})", kIface, i);
    ++i;
  }
  if (state.thread_index() == 0) {
    state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::AllocationCount() - allocs),
                                                     benchmark::Counter::kAvgIterations);
    state.counters["overflows"] = static_cast<double>(installed->logger().Overflows());
    delete installed;
    delete dir;
  }
}
BENCHMARK(BM_EnabledCall)->Threads(1)->Threads(4)->UseRealTime();

// The distribution of single enabled calls: each call is timed on its own and the
// clock's own cost (the median of back-to-back readings) is taken off.
void BM_EnabledCallLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  BenchDir dir;
  Installed installed(fileLogger(Level::Info, dir.LogPath()));
  std::vector<int64_t> samples;
  samples.reserve(kLatencySamples);
  std::vector<int64_t> clockCost(kLatencySamples / 10);
  for (auto& c : clockCost) {
    const auto a = Clock::now();
    const auto b = Clock::now();
    c = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  }
  std::nth_element(clockCost.begin(), clockCost.begin() + clockCost.size() / 2, clockCost.end());
  const int64_t overhead = clockCost[clockCost.size() / 2];

  int64_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Info("Will attempt sniffing off interface {} (attempt {})", kIface, i);
    const auto end = Clock::now();
    if (samples.size() < kLatencySamples) {
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count() - overhead);
    }
    ++i;
  }
  std::sort(samples.begin(), samples.end());
  auto pct = [&](double p) { return static_cast<double>(samples[static_cast<std::size_t>(p * (samples.size() - 1))]); };
  state.counters["p50_ns"] = pct(0.50);
  state.counters["p90_ns"] = pct(0.90);
  state.counters["p99_ns"] = pct(0.99);
  state.counters["clock_ns"] = static_cast<double>(overhead);
  state.counters["overflows"] = static_cast<double>(installed.logger().Overflows());
}
BENCHMARK(BM_EnabledCallLatency)->Iterations(kLatencySamples);

// Holds the logger's thread at its first line until opened, so a batch of lines can
// be queued and then written by the thread alone while the clock runs. Open costs
// one atomic load per line.
class GatedFile final : public Sink {
 public:
  explicit GatedFile(const std::string& path) : file_(path) {}
  void Write(std::string_view line) override {
    if (!open_.load(std::memory_order_acquire)) {
      std::unique_lock lock(mu_);
      atGate_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_.load(std::memory_order_acquire); });
      atGate_ = false;
    }
    file_.Write(line);
  }
  void Flush() override { file_.Flush(); }
  void Close() override { file_.Close(); }

  void Shut() { open_.store(false, std::memory_order_release); }
  void AwaitWriter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return atGate_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_.store(true, std::memory_order_release);
    cv_.notify_all();
  }

 private:
  RollingFile file_;
  std::atomic<bool> open_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  bool atGate_ = false;
};

void BM_WriterLinesPerSecond(benchmark::State& state) {
  BenchDir dir;
  auto owned = std::make_unique<GatedFile>(dir.LogPath());
  GatedFile* gate = owned.get();
  auto logger = AsyncLogger::New(Level::Info, std::move(owned)).Value();
  const CallSite site{"sniffer.cpp", 212};
  const std::string message = "Will attempt sniffing off interface \"enp3s0f1\" (attempt 12345)";
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    gate->Shut();
    logger->Log(Level::Info, site, wallNanos(), message);
    gate->AwaitWriter();
    for (std::size_t i = 1; i < kWriterBatch; ++i) logger->Log(Level::Info, site, wallNanos(), message);
    state.ResumeTiming();
    gate->Open();
    logger->Flush();
    lines += static_cast<int64_t>(kWriterBatch);
  }
  state.SetItemsProcessed(lines);
  state.counters["overflows"] = static_cast<double>(logger->Overflows());
  logger->Close();
}
BENCHMARK(BM_WriterLinesPerSecond)->UseRealTime();

}  // namespace
}  // namespace fathom::log

BENCHMARK_MAIN();
