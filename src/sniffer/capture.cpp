// Opening capture handles and the two capture loops of FathomSniffer.
#include <fcntl.h>
#include <net/if.h>
#include <stdio_ext.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "logging/log.hpp"
#include "sniffer/sniffer.hpp"

namespace fathom::sniffer {
namespace {

constexpr int kPromiscuousOff = 0;
constexpr int kNonBlocking = 1;
constexpr int kMicrosToNanos = 1000;

constexpr int64_t kStatsIntervalNanos = int64_t{reporter::kReportIntervalSeconds} * kNanosPerSecond;
constexpr int64_t kNanosPerMicro = 1000;
// How often an idle loop asks whether the interface's link is up.
constexpr int64_t kLinkCheckNanos = kNanosPerSecond;
// A stop waits for frames still held in the kernel's ring for at most one read
// time-out and this much more.
constexpr int64_t kDrainMarginNanos = 100 * kNanosPerMilli;
// A difference of counts above this means the counts do not line up (they wrapped,
// or counted frames from before the filter): nothing is waited for then.
constexpr uint32_t kMaxPlausiblePending = 1u << 30;

std::string pcapError(pcap_t* p) { return pcap_geterr(p); }

// Capture files are read through a larger buffer than stdio's default, so that a
// read system call brings in thousands of frames rather than a few dozen. A larger
// one saves no time: it only costs page faults to bring in.
constexpr std::size_t kFileBufferBytes = 256 << 10;
constexpr std::string_view kStandardInput = "-";

// pcap_open_offline_with_tstamp_precision, with the file's buffer enlarged.
pcap_t* openCaptureFile(const std::string& path, std::unique_ptr<char[]>& buffer, char* errbuf) {
  if (path == kStandardInput) return pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  // Opened without waiting: a FIFO that no writer has opened would otherwise hold the
  // task in open(2), where no stop request reaches it. Reads block again afterwards.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  FILE* f = nullptr;
  if (fd < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || (f = ::fdopen(fd, "rb")) == nullptr) {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", path.c_str(), std::strerror(saved));
    return nullptr;
  }
  // stdio keeps its own small buffer unless it is handed one.
  buffer = std::make_unique_for_overwrite<char[]>(kFileBufferBytes);
  std::setvbuf(f, buffer.get(), _IOFBF, kFileBufferBytes);
  // Only the capture task reads the file: stdio need not lock it around every read.
  ::__fsetlocking(f, FSETLOCKING_BYCALLER);
  // On success the handle owns the file and closes it; on failure it is ours.
  pcap_t* p = pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (p == nullptr) std::fclose(f);
  return p;
}

// Real time for the loop's own timing (statistics, link checks, the drain's limit),
// whatever clock the sniffer was given for its timers.
int64_t monoNanos() { return SystemClock().MonoNanos(); }

}  // namespace

Error FathomSniffer::OpenLive() {
  log::Info("starting capture on interface {}", log::quoted(Iface));
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  PcapHandle handle(pcap_create(Iface.c_str(), errbuf), &pcap_close);
  if (!handle) {
    log::Error("Unable to create inactive handle for {}", log::quoted(Iface));
    return Error(errbuf);
  }
  pcap_t* p = handle.get();
  // Failures of these settings are not fatal: activation reports what matters.
  int snaplen = Snaplen > INT32_MAX ? INT32_MAX : Snaplen < INT32_MIN ? INT32_MIN : static_cast<int>(Snaplen);
  pcap_set_snaplen(p, snaplen);
  pcap_set_promisc(p, kPromiscuousOff);
  pcap_set_timeout(p, kReadTimeoutMillis);
  pcap_set_tstamp_precision(p, PCAP_TSTAMP_PRECISION_NANO);
  pcap_set_buffer_size(p, static_cast<int>(BufferBytes));
  int rc = pcap_activate(p);
  if (rc < 0) {
    log::Error("Unable to activate {}", log::quoted(Iface));
    std::string detail = pcapError(p);
    return Errorf("{}{}{}", pcap_statustostr(rc), detail.empty() ? "" : ": ", detail);
  }
  if (pcap_setnonblock(p, kNonBlocking, errbuf) != 0) {
    log::Warn("Unable to make the capture on {} non-blocking: {}", log::quoted(Iface), errbuf);
  }
  tsScale_ = pcap_get_tstamp_precision(p) == PCAP_TSTAMP_PRECISION_NANO ? 1 : kMicrosToNanos;
  selectableFd_ = pcap_get_selectable_fd(p);
  ifaceQuery_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  linkUp_ = true;
  decoder.SetLinkType(pcap_datalink(p));
  pcapHandle = std::move(handle);
  return {};
}

Error FathomSniffer::OpenOffline() {
  log::Info("starting capture on interface {}", log::quoted(Iface));
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcapHandle.reset();  // before the buffer it may read through is replaced
  PcapHandle handle(openCaptureFile(config.Pcap, fileBuffer, errbuf), &pcap_close);
  if (!handle) {
    log::Error("Unable to open pcap file {}", log::quoted(config.Pcap));
    // The reason, for the operator: the start check that follows does not give it.
    log::Error("Capture file {}: {}", log::quoted(config.Pcap), errbuf);
    return Error(errbuf);
  }
  tsScale_ = pcap_get_tstamp_precision(handle.get()) == PCAP_TSTAMP_PRECISION_NANO ? 1 : kMicrosToNanos;
  selectableFd_ = -1;
  decoder.SetLinkType(pcap_datalink(handle.get()));
  pcapHandle = std::move(handle);
  return {};
}

CaptureInfo FathomSniffer::infoOf(const pcap_pkthdr& h) const {
  return CaptureInfo{int64_t{h.ts.tv_sec} * kNanosPerSecond + int64_t{h.ts.tv_usec} * tsScale_, h.caplen, h.len, 0};
}

void FathomSniffer::checkLink() {
  const int64_t now = monoNanos();
  if (ifaceQuery_.get() < 0 || now < nextLinkCheck_) return;
  nextLinkCheck_ = now + kLinkCheckNanos;
  ifreq req{};
  if (Iface.size() >= sizeof req.ifr_name) return;
  std::memcpy(req.ifr_name, Iface.data(), Iface.size());
  if (::ioctl(ifaceQuery_.get(), SIOCGIFFLAGS, &req) != 0) return;  // gone: the reads say so
  const bool up = (req.ifr_flags & IFF_UP) && (req.ifr_flags & IFF_RUNNING);
  if (up == linkUp_) return;
  linkUp_ = up;
  if (up) {
    log::Info("Interface {} is up again; capture resumed", log::quoted(Iface));
  } else {
    log::Warn("Interface {} is down; capture waits for it to come back", log::quoted(Iface));
  }
}

void FathomSniffer::waitFor(int64_t micros, bool stop, bool traffic) {
  pollfd fds[2];
  nfds_t n = 0;
  if (stop) fds[n++] = {stopEvent_.get(), POLLIN, 0};
  if (traffic && selectableFd_ >= 0) fds[n++] = {selectableFd_, POLLIN, 0};
  timespec timeout{static_cast<time_t>(micros / 1'000'000), static_cast<long>(micros % 1'000'000) * 1000};
  ::ppoll(fds, n, &timeout, nullptr);
}

FathomSniffer::ReadStatus FathomSniffer::readFrame(pcap_pkthdr*& header, const uint8_t*& data) {
  for (int attempt = 0;; ++attempt) {
    int rc = pcap_next_ex(pcapHandle.get(), &header, &data);
    if (rc == 1) return ReadStatus::Frame;
    if (rc == PCAP_ERROR_BREAK) return ReadStatus::End;
    if (rc != 0) return ReadStatus::Error;
    // Nothing buffered: wait once for traffic (or a stop), then read again.
    if (attempt > 0 || selectableFd_ < 0 || StopRequested()) return ReadStatus::NoFrame;
    releaseTable();
    waitFor(kPollWaitMicros, /*stop=*/true, /*traffic=*/true);
  }
}

void FathomSniffer::logCaptureStats(int64_t longestGapNanos) {
  pcap_stat st{};
  if (pcap_stats(pcapHandle.get(), &st) != 0) {
    log::Debug("Capture statistics on {} unavailable: {}", log::quoted(Iface), pcapError(pcapHandle.get()));
    return;
  }
  log::Debug("Capture statistics on {}: received {}, dropped {}, interface dropped {}, longest gap {} us",
             log::quoted(Iface), st.ps_recv, st.ps_drop, st.ps_ifdrop, longestGapNanos / kNanosPerMicro);
}

void FathomSniffer::liveFrame(const pcap_pkthdr& header, const uint8_t* data) {
  ++framesRead_;
  CaptureInfo info = infoOf(header);
  if (config.Sample && !inSampleWindow(info.Timestamp)) return;
  if (stats_) {
    const int64_t began = monoNanos();
    HandleFrame({data, header.caplen}, info);
    longestGap_ = std::max(longestGap_, monoNanos() - began);
  } else {
    HandleFrame({data, header.caplen}, info);
  }
}

void FathomSniffer::drainAfterStop() {
  const int64_t until = monoNanos() + int64_t{kReadTimeoutMillis} * kNanosPerMilli + kDrainMarginNanos;
  // What the kernel had taken for us when the stop came: frames that passed the filter
  // and were not dropped. Frames arriving after the stop are not waited for.
  pcap_stat st{};
  if (pcap_stats(pcapHandle.get(), &st) != 0) return;
  const uint32_t target = st.ps_recv - st.ps_drop;
  for (;;) {
    const uint32_t pending = target - framesRead_;
    if (pending == 0 || pending > kMaxPlausiblePending) return;
    pcap_pkthdr* header = nullptr;
    const uint8_t* data = nullptr;
    int rc;
    bool any = false;
    while ((rc = pcap_next_ex(pcapHandle.get(), &header, &data)) == 1) {
      liveFrame(*header, data);
      any = true;
      if (target == framesRead_) return;
    }
    if (rc != 0) return;  // an error, or the handle was broken off
    const int64_t now = monoNanos();
    if (now >= until) return;
    if (!any) {
      releaseTable();
      // The stop request stays signalled: only the capture can end this wait early.
      waitFor((until - now) / kNanosPerMicro + 1, /*stop=*/false, /*traffic=*/true);
    }
  }
}

void FathomSniffer::SniffLive() {
  // The statistics cost a clock read per frame: only taken when they are logged.
  stats_ = log::Enabled(log::Level::Debug);
  longestGap_ = 0;
  int64_t nextStats = stats_ ? monoNanos() + kStatsIntervalNanos : 0;
  bool failing = false;
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const uint8_t* data = nullptr;
    ReadStatus status = readFrame(header, data);
    if (status == ReadStatus::Frame) {
      failing = false;
      if (!linkUp_) checkLink();
      liveFrame(*header, data);
    } else if (status == ReadStatus::NoFrame) {
      checkLink();
    } else if (status == ReadStatus::Error) {
      releaseTable();
      // A handle that fails every read (the interface went away) must not spin: say so
      // once, then wait a read time-out, or less if a stop comes, before trying again.
      if (!failing) log::Error("Capture read failed on {}: {}", log::quoted(Iface), pcapError(pcapHandle.get()));
      failing = true;
      waitFor(kPollWaitMicros, /*stop=*/true, /*traffic=*/false);
    }
    if (stats_ && monoNanos() >= nextStats) {
      logCaptureStats(longestGap_);
      longestGap_ = 0;
      nextStats += kStatsIntervalNanos;
    }
    if (status == ReadStatus::End || StopRequested()) {
      if (status != ReadStatus::End && !failing) drainAfterStop();
      releaseTable();
      if (stats_) logCaptureStats(longestGap_);
      log::Info("Done sniffing.");
      return;
    }
  }
}

void FathomSniffer::SniffOffline() {
  // The whole file in one call: libpcap hands each frame to the callback, which saves
  // a call into it and a copy of the header per frame. A stop request ends the call at
  // the next frame.
  const auto onFrame = [](u_char* user, const pcap_pkthdr* header, const u_char* data) {
    auto* self = reinterpret_cast<FathomSniffer*>(user);
    const std::span<const uint8_t> frame{data, header->caplen};
    if (!self->fileFilter_ || self->fileFilter_->Accepts(frame)) self->HandleFrame(frame, self->infoOf(*header));
    if (self->StopRequested()) pcap_breakloop(self->pcapHandle.get());
  };
  const int rc = pcap_dispatch(pcapHandle.get(), -1, onFrame, reinterpret_cast<u_char*>(this));
  releaseTable();
  if (StopRequested()) {
    log::Info("Done sniffing.");
    return;
  }
  // 0: the end of the file. A damaged file does not heal: it is not read again.
  if (rc < 0) log::Error("Error reading pcap file {}: {}", log::quoted(config.Pcap), pcapError(pcapHandle.get()));
}

}  // namespace fathom::sniffer
