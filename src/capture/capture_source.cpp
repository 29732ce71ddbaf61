// The two capture sources and their loops.
#include "capture/capture_source.hpp"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "base/clock.hpp"
#include "logging/log.hpp"
#include "capture/frame_ring.hpp"
#include "capture/frame_sink.hpp"
#include "config/config.hpp"

namespace fathom::capture {

using namespace flows;
using namespace handover;
namespace {

constexpr int kPromiscuousOff = 0;
constexpr int kNonBlocking = 1;
constexpr int kOptimizeFilter = 1;
constexpr int64_t kMicrosPerSecond = 1'000'000;
// A capture file's record time is taken when its whole seconds lie within this many
// either side of 1970 (about 146 years, to 2116; nanoseconds within 2^62 plus one
// second). A classic file's 32-bit field always does; a pcapng record's time (64 bits
// in its interface's units, plus the interface's offset of any 64-bit number of
// seconds) may lie anywhere, and past 2^63 ns its nanoseconds would wrap onto any
// other time. The room left up to 2^63 keeps the sniffer's arithmetic on such times
// (differences of two, a deadline after one) within 64 bits as well.
constexpr int64_t kMaxRecordSeconds = (int64_t{1} << 62) / kNanosPerSecond;

constexpr int64_t kStatsIntervalNanos = kReportIntervalSeconds * kNanosPerSecond;
// How often an idle loop asks whether the interface's link is up.
constexpr int64_t kLinkCheckNanos = kNanosPerSecond;
// A stop waits for frames still held in the kernel's ring for at most one read
// time-out and this much more.
constexpr int64_t kDrainMarginNanos = 100 * kNanosPerMilli;
// A difference of counts above this means the counts do not line up (they wrapped,
// or counted frames from before the filter): nothing is waited for then.
constexpr uint32_t kMaxPlausiblePending = 1u << 30;
// A busy live loop reads the monotonic clock once per this many frames, so the
// sniffer's clock keeps pace with real time whatever the frames' time stamps say. The
// same reading times the batch for the capture statistics: clock reads around every
// frame made the loop a third slower at debug level than at warn.
constexpr uint32_t kFramesPerClockRead = 256;
// Frames handed over by one pcap_dispatch call, at most: a stop request is looked at
// between two calls. The frames stay in the kernel's ring (pcap_next_ex would copy each
// one out first), which they may only while the call lasts.
constexpr int kFramesPerDispatch = 256;
// The frames of the kernel's ring lie one after the other, each in two or three cache
// lines (its header, then its bytes): with every frame, the lines this far ahead are
// fetched, so that libpcap's read of a header and the decoder's of the bytes do not wait
// for memory the kernel wrote long before (a backlog). Ahead of a block's last frame the
// lines are the next block's, or past the ring: a fetch never faults.
constexpr std::size_t kRingAheadBytes = 1024;
constexpr std::size_t kRingAheadLines = 3;
constexpr std::size_t kCacheLineBytes = 64;
// An idle loop wakes for the sniffer's work (expiries, the reporting tick) at most this
// often: a flow on a silent link expires up to this much late.
constexpr int64_t kIdleWakeMicros = 100'000;

// How long an idle live loop may wait for traffic before the sniffer has work.
int64_t idleWaitMicros(const FrameSink& s) {
  return std::clamp(s.UntilWork() / kNanosPerMicro + 1, kIdleWakeMicros, kPollWaitMicros);
}

// Capture files are read through a larger buffer than stdio's default, so that a
// read system call brings in thousands of frames rather than a few dozen. A larger
// one saves no time: it only costs page faults to bring in.
constexpr std::size_t kFileBufferBytes = 256 << 10;
constexpr std::string_view kStandardInput = "-";

std::string pcapError(pcap_t* p) { return pcap_geterr(p); }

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

// Real time for the loop's own timing (statistics, link checks, the drain's limit).
int64_t monoNanos() { return SystemClock().MonoNanos(); }

// Compiles `expression` for `p`; libpcap's reason when it cannot.
Error compile(pcap_t* p, const std::string& expression, bpf_u_int32 mask, bpf_program& program) {
  if (pcap_compile(p, &program, expression.c_str(), kOptimizeFilter, mask) == 0) return {};
  return Error(pcapError(p));
}

}  // namespace

bool CaptureSource::TakesVLAN() const {
  if (!handle_) return false;
  bpf_program program{};
  if (pcap_compile(handle_.get(), &program, "vlan", kOptimizeFilter, PCAP_NETMASK_UNKNOWN) != 0) return false;
  pcap_freecode(&program);
  return true;
}

CaptureInfo CaptureSource::infoOf(const pcap_pkthdr& h) const {
  // libpcap has just written the header, field by field. The two lengths lie side by
  // side, and the compiler reads them in one load, which waits until both stores have
  // reached the cache (about 6 ns a frame in the drain's profile): each is read alone.
  uint32_t caplen = h.caplen;
  asm("" : "+r"(caplen));
  return CaptureInfo{int64_t{h.ts.tv_sec} * kNanosPerSecond + int64_t{h.ts.tv_usec} * tsScale_, caplen, h.len, 0};
}

void CaptureSource::adopt(PcapHandle handle) {
  tsScale_ = pcap_get_tstamp_precision(handle.get()) == PCAP_TSTAMP_PRECISION_NANO ? 1 : kNanosPerMicro;
  handle_ = std::move(handle);
}

// ---------------------------------------------------------------- live device

Error LiveSource::Open(FrameSink& s) {
  log::Info("starting capture on interface {}", log::quoted(iface_));
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  PcapHandle handle(pcap_create(iface_.c_str(), errbuf), &pcap_close);
  if (!handle) {
    log::Error("Unable to create inactive handle for {}", log::quoted(iface_));
    return Error(errbuf);
  }
  pcap_t* p = handle.get();
  // Failures of these settings are not fatal: activation reports what matters.
  const int snaplen = static_cast<int>(std::clamp<int64_t>(snaplen_, INT32_MIN, INT32_MAX));
  pcap_set_snaplen(p, snaplen);
  pcap_set_promisc(p, kPromiscuousOff);
  pcap_set_timeout(p, kReadTimeoutMillis);
  pcap_set_tstamp_precision(p, PCAP_TSTAMP_PRECISION_NANO);
  pcap_set_buffer_size(p, static_cast<int>(bufferBytes_));
  const int rc = pcap_activate(p);
  if (rc < 0) {
    log::Error("Unable to activate {}", log::quoted(iface_));
    std::string detail = pcapError(p);
    return Errorf("{}{}{}", pcap_statustostr(rc), detail.empty() ? "" : ": ", detail);
  }
  if (pcap_setnonblock(p, kNonBlocking, errbuf) != 0) {
    log::Warn("Unable to make the capture on {} non-blocking: {}", log::quoted(iface_), errbuf);
  }
  selectableFd_ = pcap_get_selectable_fd(p);
  ifaceQuery_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  linkUp_ = true;
  gone_ = false;
  boundIndex_ = 0;
  sockaddr_ll addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(pcap_fileno(p), reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sll_ifindex > 0) {
    boundIndex_ = addr.sll_ifindex;
  }
  s.Decoder().SetLinkType(pcap_datalink(p));
  adopt(std::move(handle));
  return {};
}

Error LiveSource::SetFilter(const std::string& expression, const std::string&, std::span<const std::string>,
                            const std::string& iface) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  bpf_u_int32 net = 0, mask = PCAP_NETMASK_UNKNOWN;
  if (pcap_lookupnet(iface.c_str(), &net, &mask, errbuf) != 0) mask = PCAP_NETMASK_UNKNOWN;
  bpf_program program{};
  if (Error err = compile(handle_.get(), expression, mask, program)) return err;
  Error err;
  if (pcap_setfilter(handle_.get(), &program) != 0) err = Error(pcapError(handle_.get()));
  pcap_freecode(&program);
  if (pcap_stat st{}; !err && pcap_stats(handle_.get(), &st) == 0) {
    receivedBefore_ = st.ps_recv;
    droppedBefore_ = st.ps_drop;
  }
  return err;
}

Error LiveSource::JoinFanout(uint16_t& group, bool first) {
  // The kernel's hash mode: it computes a flow hash of its own from the frame (the
  // flow dissector's symmetric hash of addresses and ports, not the NIC's receive hash),
  // which is the same for both directions of a flow (FanoutTest checks it on a veth
  // pair, IPv4 and IPv6, with and without a VLAN tag).
  const int fd = pcap_fileno(handle_.get());
  uint32_t arg = (first ? 0u : uint32_t{group}) | (uint32_t{PACKET_FANOUT_HASH} << 16);
  if (first) arg |= uint32_t{PACKET_FANOUT_FLAG_UNIQUEID} << 16;
  if (::setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) {
    return Errorf("joining a fanout group on {}: {}", log::quoted(iface_), std::strerror(errno));
  }
  if (first) {
    uint32_t got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &got, &len) != 0) {
      return Errorf("reading the fanout group of {}: {}", log::quoted(iface_), std::strerror(errno));
    }
    group = static_cast<uint16_t>(got & 0xffff);
  }
  return {};
}

bool LiveSource::bound() const {
  // The kernel keeps the index a packet socket is bound to, and sets it to -1 when the
  // interface is unregistered: the name is not asked (a renamed interface is still the
  // one captured, and a new one of the old name is not).
  if (boundIndex_ <= 0 || !handle_) return true;
  sockaddr_ll addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(pcap_fileno(handle_.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return true;
  return addr.sll_ifindex == boundIndex_;
}

void LiveSource::checkLink() {
  const int64_t now = monoNanos();
  if (now < nextLinkCheck_) return;
  nextLinkCheck_ = now + kLinkCheckNanos;
  if (!bound()) {
    gone_ = true;
    return;
  }
  if (ifaceQuery_.get() < 0) return;
  ifreq req{};
  if (iface_.size() >= sizeof req.ifr_name) return;
  std::memcpy(req.ifr_name, iface_.data(), iface_.size());
  if (::ioctl(ifaceQuery_.get(), SIOCGIFFLAGS, &req) != 0) return;  // gone: the reads say so
  const bool up = (req.ifr_flags & IFF_UP) && (req.ifr_flags & IFF_RUNNING);
  if (up == linkUp_) return;
  linkUp_ = up;
  if (up) {
    log::Info("Interface {} is up again; capture resumed", log::quoted(iface_));
  } else {
    log::Warn("Interface {} is down; capture waits for it to come back", log::quoted(iface_));
  }
}

void LiveSource::endBatch(int64_t now) {
  longestGap_ = std::max(longestGap_, now - batchStart_);
  batchStart_ = now;
  sinceClockRead_ = 0;
  if (now < nextStats_) return;
  if (stats_) logCaptureStats(longestGap_);
  longestGap_ = 0;
  nextStats_ += kStatsIntervalNanos;
  if (nextStats_ <= now) nextStats_ = now + kStatsIntervalNanos;
}

void LiveSource::waitFor(FrameSink& s, int64_t micros, bool stop, bool traffic) {
  // The batch before the wait ends here; the wait itself is no gap.
  endBatch(monoNanos());
  pollfd fds[2];
  nfds_t n = 0;
  if (stop) fds[n++] = {s.StopEventFd(), POLLIN, 0};
  if (traffic && selectableFd_ >= 0) fds[n++] = {selectableFd_, POLLIN, 0};
  timespec timeout{static_cast<time_t>(micros / kMicrosPerSecond), static_cast<long>(micros % kMicrosPerSecond * kNanosPerMicro)};
  ::ppoll(fds, n, &timeout, nullptr);
  batchStart_ = monoNanos();
}

LiveSource::ReadStatus LiveSource::readFrames(FrameSink& s) {
  struct Context {
    LiveSource* self;
    FrameSink* sniffer;
  };
  const auto onFrame = [](u_char* user, const pcap_pkthdr* header, const u_char* data) {
    auto& c = *reinterpret_cast<Context*>(user);
    if (!c.self->linkUp_) c.self->checkLink();
    c.self->frame(*c.sniffer, *header, data);
  };
  Context context{this, &s};
  for (int attempt = 0;; ++attempt) {
    const int rc = pcap_dispatch(handle_.get(), kFramesPerDispatch, onFrame, reinterpret_cast<u_char*>(&context));
    if (rc > 0) return ReadStatus::Frame;
    if (rc == PCAP_ERROR_BREAK) return ReadStatus::End;
    if (rc != 0) return ReadStatus::Error;
    if (attempt > 0 || selectableFd_ < 0 || s.StopRequested()) return ReadStatus::NoFrame;
    // Nothing buffered: the frames read so far are measured, the clock catches up with
    // the time spent, and the work that falls due is done before waiting.
    s.EndFrames();
    s.AdvanceIdle();
    s.Housekeeping();
    if (s.UntilWork() == 0) return ReadStatus::NoFrame;  // more work left: read again first
    // Wait once for traffic, a stop, or the next work, then read again.
    waitFor(s, idleWaitMicros(s), /*stop=*/true, /*traffic=*/true);
    s.AdvanceIdle();
  }
}

bool LiveSource::statsSinceFilter(pcap_stat& st) {
  if (pcap_stats(handle_.get(), &st) != 0) return false;
  st.ps_recv -= receivedBefore_;
  st.ps_drop -= droppedBefore_;
  return true;
}

bool LiveSource::KernelCounts(uint32_t& received, uint32_t& dropped) {
  pcap_stat st{};
  if (!statsSinceFilter(st)) return false;
  received = st.ps_recv;
  dropped = st.ps_drop;
  return true;
}

void LiveSource::logCaptureStats(int64_t longestGapNanos) {
  pcap_stat st{};
  if (!statsSinceFilter(st)) {
    log::Debug("Capture statistics on {} unavailable: {}", log::quoted(iface_), pcapError(handle_.get()));
    return;
  }
  log::Debug("Capture statistics on {}: received {}, dropped {}, interface dropped {}, longest gap {} us",
             log::quoted(iface_), st.ps_recv, st.ps_drop, st.ps_ifdrop, longestGapNanos / kNanosPerMicro);
}

CaptureCounts LiveSource::Counts() {
  // Both counts wrap at 2^32; read every second or so, a difference never does.
  counts_.packets += static_cast<uint32_t>(framesRead_ - framesCounted_);
  framesCounted_ = framesRead_;
  pcap_stat st{};
  if (handle_ && statsSinceFilter(st)) {
    counts_.kernelDrops += static_cast<uint32_t>(st.ps_drop - dropsCounted_);
    dropsCounted_ = st.ps_drop;
  }
  return counts_;
}

void LiveSource::frame(FrameSink& s, const pcap_pkthdr& header, const uint8_t* data) {
  for (std::size_t i = 0; i < kRingAheadLines; ++i) __builtin_prefetch(data + kRingAheadBytes + i * kCacheLineBytes);
  ++framesRead_;
  const CaptureInfo info = infoOf(header);
  if (++sinceClockRead_ == kFramesPerClockRead) {
    endBatch(monoNanos());
    s.AdvanceIdle();
  }
  if (s.Sampling() && !s.InSampleWindow(info.Timestamp)) {
    s.Housekeeping();
    return;
  }
  s.HandleFrame({data, header.caplen}, info);
}

void LiveSource::drainAfterStop(FrameSink& s) {
  const int64_t until = monoNanos() + int64_t{kReadTimeoutMillis} * kNanosPerMilli + kDrainMarginNanos;
  // What the kernel had taken for us when the stop came: frames that passed the filter
  // and were not dropped. Frames arriving after the stop are not waited for.
  uint32_t received = 0, dropped = 0;
  if (!KernelCounts(received, dropped)) return;
  const uint32_t target = received - dropped;
  for (;;) {
    const uint32_t pending = target - framesRead_;
    if (pending == 0 || pending > kMaxPlausiblePending) return;
    pcap_pkthdr* header = nullptr;
    const uint8_t* data = nullptr;
    int rc;
    bool any = false;
    while ((rc = pcap_next_ex(handle_.get(), &header, &data)) == 1) {
      frame(s, *header, data);
      any = true;
      if (target == framesRead_) return;
    }
    if (rc != 0) return;  // an error, or the handle was broken off
    const int64_t now = monoNanos();
    if (now >= until) return;
    if (!any) {
      // The stop request stays signalled: only the capture can end this wait early.
      waitFor(s, (until - now) / kNanosPerMicro + 1, /*stop=*/false, /*traffic=*/true);
    }
  }
}

void LiveSource::Run(FrameSink& s) {
  // The statistics are kept at every level (a clock read per batch); only logged at debug.
  stats_ = log::Enabled(log::Level::Debug);
  longestGap_ = 0;
  sinceClockRead_ = 0;
  batchStart_ = monoNanos();
  nextStats_ = batchStart_ + kStatsIntervalNanos;
  bool failing = false;
  for (;;) {
    const ReadStatus status = readFrames(s);
    if (status == ReadStatus::Frame) {
      failing = false;
    } else if (status == ReadStatus::NoFrame) {
      checkLink();
    } else if (status == ReadStatus::Error) {
      s.EndFrames();
      // A handle that fails every read (the interface went away) must not spin: say so
      // once, then wait a read time-out, or less if a stop or work comes, before trying again.
      if (!failing) log::Error("Capture read failed on {}: {}", log::quoted(iface_), pcapError(handle_.get()));
      failing = true;
      gone_ = gone_ || !bound();
      if (!gone_) {
        s.AdvanceIdle();
        s.Housekeeping();
        waitFor(s, idleWaitMicros(s), /*stop=*/true, /*traffic=*/false);
        s.AdvanceIdle();
      }
    }
    // An interface that went away sends nothing more: the run ends (its sniffer says why),
    // after the frames the kernel took before it went.
    if (status == ReadStatus::End || s.StopRequested() || gone_) {
      if (status != ReadStatus::End && (!failing || gone_)) drainAfterStop(s);
      s.EndFrames();
      if (stats_) logCaptureStats(std::max(longestGap_, monoNanos() - batchStart_));
      log::Info("Done sniffing.");
      return;
    }
  }
}

// ---------------------------------------------------------------- capture file

Error FileSource::Open(FrameSink& s) {
  log::Info("starting capture on interface {}", log::quoted(config::kFileInterface));
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  fd_.store(-1, std::memory_order_relaxed);
  mappedView_.store(nullptr, std::memory_order_relaxed);
  mapped_.reset();
  filterEvery_ = false;
  handle_.reset();  // before the buffer it may read through is replaced
  PcapHandle handle(openCaptureFile(path_, buffer_, errbuf), &pcap_close);
  if (!handle) {
    log::Error("Unable to open pcap file {}", log::quoted(path_));
    // The reason, for the operator: the start check that follows does not give it.
    log::Error("Capture file {}: {}", log::quoted(path_), errbuf);
    return Error(errbuf);
  }
  s.Decoder().SetLinkType(pcap_datalink(handle.get()));
  FILE* file = pcap_file(handle.get());
  // Standard input stays with libpcap even when it is a regular file.
  if (path_ != kStandardInput) {
    if (auto mapped = MappedCapture::ForHandle(handle.get()); !mapped) {
      log::Info("Capture file {} is read through libpcap: it could not be mapped ({})", log::quoted(path_),
                mapped.Err());
    } else {
      mapped_ = std::move(mapped).Value();
    }
  }
  if (mapped_) {
    log::Info("Capture file {}: classic pcap, {} bytes mapped and read in place", log::quoted(path_), mapped_->Size());
  }
  adopt(std::move(handle));
  if (mapped_) {
    mappedView_.store(mapped_.get(), std::memory_order_relaxed);
  } else if (file != nullptr) {
    fd_.store(::fileno(file), std::memory_order_relaxed);
  }
  return {};
}

int64_t FileSource::BytesRead() const {
  if (const MappedCapture* mapped = mappedView_.load(std::memory_order_relaxed)) {
    return static_cast<int64_t>(mapped->BytesRead());
  }
  const int fd = fd_.load(std::memory_order_relaxed);
  if (fd < 0) return -1;
  // The descriptor's offset: asking for it moves nothing, and the kernel keeps it
  // consistent with the capture task's reads.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return at < 0 ? -1 : static_cast<int64_t>(at);
}

Error FileSource::SetFilter(const std::string& expression, const std::string& base,
                            std::span<const std::string> addresses, const std::string&) {
  // Compiled either way: a filter libpcap rejects fails the same way.
  bpf_program program{};
  if (Error err = compile(handle_.get(), expression, PCAP_NETMASK_UNKNOWN, program)) return err;
  // libpcap would run the filter in its byte-code interpreter, frame by frame. When
  // it is the usual one, the sniffer's whitelist (the set that decides direction)
  // answers the same question directly.
  hostFilter_ = HostFilter::Covers(base, pcap_datalink(handle_.get()), addresses);
  filterEvery_ = false;
  if (hostFilter_) {
    // Kept for the frames only it can judge.
    program_.reset(new bpf_program(program));
    return {};
  }
  Error err;
  if (pcap_setfilter(handle_.get(), &program) != 0) err = Error(pcapError(handle_.get()));
  if (!err && mapped_) {
    // libpcap does not read the records: the program is run on each here.
    filterEvery_ = true;
    program_.reset(new bpf_program(program));
    return {};
  }
  pcap_freecode(&program);
  return err;
}

bool FileSource::take(const pcap_pkthdr& header, std::span<const uint8_t> frame, const AddressSet* hosts,
                      int64_t subSecondLimit) {
  // A record libpcap's filter would have kept from the loop is not one it read.
  if (filterEvery_ && pcap_offline_filter(program_.get(), &header, frame.data()) == 0) return false;
  recordsRead_.store(recordsRead_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // A fraction of a whole second or more is a lie of the file (a pcap record's field
  // is any 32-bit number): taken as it is, it would move the frame seconds, even an
  // hour, away and give a sample of that size. Seconds beyond the clock's range are
  // one comparison, in unsigned arithmetic. One branch for both on the common path.
  const bool badFraction = header.ts.tv_usec < 0 || header.ts.tv_usec >= subSecondLimit;
  const bool beyond = static_cast<uint64_t>(header.ts.tv_sec) + kMaxRecordSeconds > uint64_t{2} * kMaxRecordSeconds;
  if (badFraction || beyond) [[unlikely]] {
    ++(badFraction ? badFractionRecords_ : farTimeRecords_);
    return false;
  }
  if (hosts == nullptr) return true;
  const HostFilter::Verdict v = HostFilter::Judge(frame, *hosts);
  const bool pass = v == HostFilter::Verdict::Pass ||
                    (v == HostFilter::Verdict::Ask && pcap_offline_filter(program_.get(), &header, frame.data()) != 0);
  notWhitelisted_ += pass ? 0 : 1;
  return pass;
}

template <typename F>
int FileSource::forEachRecord(F&& f) {
  if (mapped_) {
    pcap_pkthdr header;
    const uint8_t* data = nullptr;
    for (;;) {
      switch (mapped_->Next(header, data)) {
        case MappedCapture::Status::Record:
          if (!f(header, data)) return PCAP_ERROR_BREAK;
          break;
        case MappedCapture::Status::End:
          return 0;
        case MappedCapture::Status::Fault:
          return PCAP_ERROR;
      }
    }
  }
  // The whole file in one call: libpcap hands each frame to the callback, which saves
  // a call into it and a copy of the header per frame.
  struct Context {
    pcap_t* handle;
    std::remove_reference_t<F>* f;
  };
  const auto onFrame = [](u_char* user, const pcap_pkthdr* header, const u_char* data) {
    auto& c = *reinterpret_cast<Context*>(user);
    if (!(*c.f)(*header, data)) pcap_breakloop(c.handle);
  };
  Context context{handle_.get(), &f};
  return pcap_dispatch(handle_.get(), -1, onFrame, reinterpret_cast<u_char*>(&context));
}

void FileSource::Run(FrameSink& s) {
  recordsRead_.store(0, std::memory_order_relaxed);
  badFractionRecords_ = 0;
  farTimeRecords_ = 0;
  notWhitelisted_ = 0;
  readError_.clear();
  // The header's fraction is in nanoseconds (the handle's precision; libpcap scales a
  // microsecond file's field by 1000, and so does the reader in place), or microseconds
  // on a microsecond handle.
  const int64_t subSecondLimit = kNanosPerSecond / tsScale_;
  const AddressSet* hosts = hostFilter_ ? &s.DirectionSet() : nullptr;
  // A stop request ends the loop at the next frame.
  const int rc = rings_.empty() ? forEachRecord([&](const pcap_pkthdr& header, const uint8_t* data) {
    const std::span<const uint8_t> frame{data, header.caplen};
    if (take(header, frame, hosts, subSecondLimit)) s.HandleFrame(frame, infoOf(header));
    return !s.StopRequested();
  })
                                : feed(s, hosts, subSecondLimit);
  s.EndFrames();
  if (badFractionRecords_ > 0) {
    log::Warn("Capture file {}: {} of {} record(s) skipped: sub-second time field out of range", log::quoted(path_),
              badFractionRecords_, RecordsRead());
  }
  if (farTimeRecords_ > 0) {
    log::Warn("Capture file {}: {} of {} record(s) skipped: time beyond the clock's range", log::quoted(path_),
              farTimeRecords_, RecordsRead());
  }
  if (s.StopRequested()) {
    log::Info("Done sniffing.");
    return;
  }
  // 0: the end of the file. A damaged file does not heal: it is not read again.
  if (rc < 0) {
    readError_ = mapped_ ? mapped_->Fault() : pcapError(handle_.get());
    log::Error("Error reading pcap file {}: {}", log::quoted(path_), readError_);
  }
}

int FileSource::feed(FrameSink& s, const AddressSet* hosts, int64_t subSecondLimit) {
  // The reader's clock, as one sniffer reading the file would keep it: the latest
  // capture time of a TCP segment read (frames that cannot be read do not start it).
  int64_t clock = 0;
  bool started = false;
  uint32_t sincePublish = 0;
  std::vector<int64_t> forwarded(rings_.size(), 0);  // the clock each ring last carried
  bool gone = false;                                 // a worker went away (a stop)
  const auto publishAll = [&] {
    if (started) s.ReaderAt(clock);
    for (std::size_t i = 0; i < rings_.size(); ++i) {
      FrameRing& ring = *rings_[i];
      if (started && forwarded[i] != clock) {
        gone |= !ring.PushClock(clock);
        forwarded[i] = clock;
      }
      ring.Publish();
    }
  };
  // Rings are published (and the clock forwarded to every worker) this often, so each
  // worker's expiries and ticks follow the reader's clock closely.
  constexpr uint32_t kFramesPerPublish = 256;
  // Read in place, the frames stay where they are in the mapping, which outlives the
  // workers' reading; libpcap's buffer is reused for the next record, so its frames
  // are copied.
  const bool inPlace = mapped_ != nullptr;
  const auto onFrame = [&](const pcap_pkthdr& header, const uint8_t* data) {
    const std::span<const uint8_t> frame{data, header.caplen};
    if (take(header, frame, hosts, subSecondLimit)) {
      const CaptureInfo info = infoOf(header);
      TCPSummary tcp;
      bool isTCP = false;
      std::size_t shard = 0;  // what cannot be decoded goes to the first worker, which says so
      if (!s.Decoder().DecodeTCP(frame, tcp, isTCP) && isTCP) {
        const std::size_t bytes = tcp.V6 ? tcp.SrcIP.size() : IPAddress::kV4Bytes;
        shard = SymmetricShard({tcp.SrcIP.data(), bytes}, {tcp.DstIP.data(), bytes}, tcp.SrcPort, tcp.DstPort,
                               rings_.size());
        if (!started) {
          // Every worker's clock starts where the reader's does.
          started = true;
          clock = info.Timestamp;
          for (std::size_t i = 0; i < rings_.size(); ++i) {
            gone |= !rings_[i]->PushClock(clock);
            forwarded[i] = clock;
          }
        }
        clock = std::max(clock, info.Timestamp);
      }
      FrameRing& ring = *rings_[shard];
      const int64_t carried = started ? clock : 0;
      gone |= !(inPlace ? ring.PushFrameInPlace(frame, info, carried) : ring.PushFrame(frame, info, carried));
      forwarded[shard] = clock;
    }
    if (++sincePublish == kFramesPerPublish) {
      sincePublish = 0;
      publishAll();
    }
    return !gone && !s.StopRequested();
  };
  // Before the reader waits on a full ring, every worker is woken for what it has.
  const auto wakeAll = [](void* self) {
    for (FrameRing* ring : static_cast<FileSource*>(self)->rings_) ring->Publish(true);
  };
  for (FrameRing* ring : rings_) ring->SetBeforeWait(wakeAll, this);
  const int rc = forEachRecord(onFrame);
  publishAll();
  for (FrameRing* ring : rings_) ring->Close();
  return rc;
}

// ---------------------------------------------------------------- a worker's ring

RingSource::RingSource() : ring_(std::make_unique<FrameRing>()) {}
RingSource::~RingSource() = default;

void RingSource::Run(FrameSink& s) {
  const auto measure = [&](const FrameRing::Record& r) {
    if (r.clock != 0) s.ForwardClock(r.clock);
    if (r.clockOnly) {
      s.Housekeeping();
    } else {
      s.HandleFrame(r.frame, r.info);
    }
  };
  while (!s.StopRequested()) {
    if (ring_->ReadBatch(measure)) continue;
    // Closed: what was published before the close is read first.
    if (ring_->Closed()) {
      if (ring_->ReadBatch(measure)) continue;
      break;
    }
    // Nothing to read: the work under way (a snapshot, expiries) is finished first, so
    // that no other worker waits for this one's part of a tick while the reader waits
    // for another worker.
    s.EndFrames();
    s.FinishWork();
    ring_->WaitForRecords();
  }
  ring_->Abandon();
  s.EndFrames();
}

std::size_t SymmetricShard(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint16_t srcPort,
                           uint16_t dstPort, std::size_t workers) {
  uint64_t addresses = 0;
  for (std::size_t i = 0; i < src.size() && i < dst.size(); i += sizeof(uint32_t)) {
    uint32_t a = 0, b = 0;
    std::memcpy(&a, src.data() + i, sizeof a);
    std::memcpy(&b, dst.data() + i, sizeof b);
    addresses = (addresses << 7 | addresses >> 57) ^ (a ^ b);
  }
  uint64_t x = (addresses << 16) ^ (uint32_t{srcPort} ^ uint32_t{dstPort});
  // A multiply-xorshift mix, then the top bits scaled to the number of workers.
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::size_t>((static_cast<unsigned __int128>(x) * workers) >> 64);
}

}  // namespace fathom::capture
