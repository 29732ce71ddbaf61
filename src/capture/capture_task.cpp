/*
 * Runs a source's capture loop into its sink, on a thread that pins itself, flags its set-up done,
 * then waits at the gate. New addresses replace the pipeline's direction. Destruction requests a
 * stop and waits for the thread.
 */
#include "capture/capture_task.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "logging/log.hpp"

namespace fathom::capture {

CaptureTask::CaptureTask(std::unique_ptr<CaptureSource> source, std::unique_ptr<FrameSink> sink, std::size_t cpuTask,
                         std::vector<int64_t> cpus)
    : source_(std::move(source)), sink_(std::move(sink)), cpuTask_(cpuTask), cpus_(std::move(cpus)) {
  sink_->Pipeline().Drained().SetDirection(flows::Direction(hostIPs_, true));
  // A raw pointer: source_ is declared before sink_, so it is destroyed after it.
  sink_->Keeper().SetSource(source_.get());
}

CaptureTask::~CaptureTask() {
  RequestStop();
  t_.Kill();
  t_.Wait();
}

void CaptureTask::SetAddresses(const flows::AddressSet& host, const flows::AddressSet& whitelist) {
  if (&host != &hostIPs_) hostIPs_ = host;
  if (&whitelist != &whitelist_) whitelist_ = whitelist;
  sink_->Pipeline().Drained().SetDirection(source_->MakeDirection(hostIPs_, whitelist_));
}

void CaptureTask::Pin(const std::string& iface) const {
  if (cpus_.empty()) return;
  // Tasks wrap round the list: task 5 with four CPUs takes entry 1.
  const int64_t cpu = cpus_[cpuTask_ % cpus_.size()];
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(cpu), &set);
  if (int rc = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set); rc != 0) {
    log::Warn("Unable to pin capture task {} on {} to CPU {}: {}", cpuTask_, log::quoted(iface), cpu,
              std::strerror(rc));
  }
}

void CaptureTask::Start(const std::string& iface, StartGate& gate) {
  // `gate` is captured by reference and must outlive the wait on it; `iface` is copied.
  t_.Go([this, iface, &gate](std::stop_token) {
    Pin(iface);
    setUp_.store(true, std::memory_order_release);
    if (gate.Pass()) Run();
    return Error();
  });
}

}  // namespace fathom::capture
