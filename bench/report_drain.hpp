// ReportDrain: the other end of a sniffer's report queue for benchmarks that measure
// the capture task alone. It takes everything handed over and gives each snapshot's
// buffers back, as the reporter does, but formats and sends nothing: the sniffer hands
// over as in the daemon (a capture file's queue waits for its taker rather than drop,
// snapshot buffers come back for reuse) without the reporter's own work competing for
// the machine.
//
// Ownership: attach it as the sniffer's reporter (FathomSniffer::AttachReporter), so it
// is stopped before the queue it reads goes away. Threading: its own task pops; Stop
// may be called from any thread, more than once.
#pragma once

#include <mutex>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "handover/report_queue.hpp"
#include "capture/sniffer.hpp"

namespace fathom::bench {

class ReportDrain final : public handover::Reporting {
 public:
  explicit ReportDrain(handover::ReportQueue& queue) : queue_(queue), task_([this] { run(); }) {}
  ReportDrain(const ReportDrain&) = delete;
  ReportDrain& operator=(const ReportDrain&) = delete;
  ~ReportDrain() override { Stop(); }

  Error Stop() override {
    std::lock_guard lock(stopMu_);
    if (task_.joinable()) {
      queue_.Close();
      task_.join();
    }
    return {};
  }

 private:
  void run() {
    handover::ReportQueue::Item item;
    while (queue_.Pop(item)) {
      if (item.snapshot) queue_.Recycle(std::move(*item.snapshot));
    }
  }

  handover::ReportQueue& queue_;
  std::mutex stopMu_;
  std::jthread task_;  // last: started once everything above is in place
};

}  // namespace fathom::bench
