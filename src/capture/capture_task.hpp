// One capture thread: a source, its loop and the frame sink it feeds (decoder, segment
// pipeline, flow meter, housekeeper), the addresses that decide which side is local, and
// the thread's lifecycle.
// Threading: built and set up on its group's task; then its own thread (Start) or its
// group's (Run) runs it. RequestStop, Running and SetUpDone from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/lifecycle.hpp"
#include "base/mutex.hpp"
#include "capture/capture_source.hpp"
#include "capture/frame_sink.hpp"
#include "flows/address_set.hpp"

namespace fathom::capture {

// What an instance's capture tasks wait on between their set-up and their first frame:
// the process gives up its privileges in between, so that no frame or record is read
// with them. Open unless held (tests and tools run their tasks at once).
// Threading: any thread.
class StartGate {
 public:
  // The tasks wait at the gate until Open (or Abandon).
  void Hold() {
    MutexLock lock(mu_);
    held_ = true;
  }
  void Open() {
    MutexLock lock(mu_);
    held_ = false;
    cv_.NotifyAll();
  }
  // A stop before the gate opened: the tasks waiting end without reading.
  void Abandon() {
    MutexLock lock(mu_);
    abandoned_ = true;
    cv_.NotifyAll();
  }
  // Waits while the gate is held; false once it has been abandoned.
  bool Pass() {
    MutexLock lock(mu_);
    while (held_ && !abandoned_) cv_.Wait(mu_);
    return !abandoned_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool held_ ABSL_GUARDED_BY(mu_) = false;
  bool abandoned_ ABSL_GUARDED_BY(mu_) = false;
};

class CaptureTask {
 public:
  // `cpuTask`: the task's place in the instance's `cpus` (none: not pinned).
  CaptureTask(std::unique_ptr<CaptureSource> source, std::unique_ptr<FrameSink> sink, std::size_t cpuTask,
              std::vector<int64_t> cpus);
  CaptureTask(const CaptureTask&) = delete;
  CaptureTask& operator=(const CaptureTask&) = delete;
  ~CaptureTask();

  CaptureSource& Source() { return *source_; }
  const CaptureSource& Source() const { return *source_; }
  FrameSink& Sink() { return *sink_; }
  const FrameSink& Sink() const { return *sink_; }

  // The addresses of the captured interface (before set-up, segments from them are
  // outgoing) and, once set up, the whitelist: the source says which decides direction.
  flows::AddressSet& HostIPs() { return hostIPs_; }
  void SetAddresses(const flows::AddressSet& host, const flows::AddressSet& whitelist);
  void SetWhitelist(const flows::AddressSet& whitelist) { SetAddresses(hostIPs_, whitelist); }
  const flows::AddressSet& Whitelist() const { return whitelist_; }

  // Opens the source (the decoder learns the link type); failures are logged and returned.
  Error Open() { return source_->Open(*sink_); }
  // The capture loop, on the calling thread: returns once a stop is requested (a
  // file's loop also at the end of the file).
  void Run() { source_->Run(*sink_); }
  // Pins the calling thread to the CPU the instance's `cpus` give this task.
  void Pin(const std::string& iface) const;

  // Its own thread: pins itself, passes `gate`, then captures until stopped.
  void Start(const std::string& iface, StartGate& gate);
  void RequestStop() { sink_->RequestStop(); }
  Error Wait() { return t_.Wait(); }
  bool Running() const { return t_.Alive(); }
  // Its thread has pinned itself and waits at the gate, or reads.
  bool SetUpDone() const { return setUp_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<CaptureSource> source_;
  std::unique_ptr<FrameSink> sink_;
  flows::AddressSet hostIPs_;
  flows::AddressSet whitelist_;
  const std::size_t cpuTask_;
  const std::vector<int64_t> cpus_;
  Lifecycle t_;
  std::atomic<bool> setUp_{false};
};

}  // namespace fathom::capture
