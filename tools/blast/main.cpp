// fathom-blast: offers the frames of a capture file to an interface (one end of a veth
// pair) as fast as the kernel takes them, or paced at a total rate, from several
// threads at once. tcpreplay tops out near 250,000 frames/s per process here; a live
// capture benchmark needs a sender well above what one capture socket can take.
//
//   fathom-blast --iface IF [--threads N] [--pps R] [--count N | --duration S] [--skip K] [--batch B] FILE
//
// The file is read into memory once. Its frames are split among the threads by
// connection (the sum of the two TCP or UDP ports modulo N, which both directions share),
// so each connection's frames stay in order, and each thread sends its share in a loop
// with sendmmsg(2) over its own AF_PACKET socket with PACKET_QDISC_BYPASS (straight to
// the driver: no qdisc lock shared by the threads). --pps is shared among the threads;
// 0 or absent sends unpaced. --count stops after that many frames in all (default: the
// file once); --duration after that many seconds. --skip starts K frames into the file
// (each thread at its part of them), so a second run can carry on where a first one of
// K frames ended. Prints key=value lines:
//   blast_sent, blast_errors (frames the kernel refused), blast_seconds, blast_rate_pps,
//   blast_threads.
#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"

namespace {

using fathom::kNanosPerSecond;

constexpr int kUsage = 2;
constexpr int kFailure = 1;
constexpr int kDefaultThreads = 4;
constexpr unsigned kDefaultBatch = 64;
constexpr unsigned kMaxBatch = 1024;
constexpr int kFrameRead = 1;
constexpr std::size_t kEthernetHeader = 14;
constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86dd;
constexpr uint16_t kEtherVLAN = 0x8100;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr std::size_t kIPv6Header = 40;

struct Options {
  std::string iface;
  std::string file;
  int threads = kDefaultThreads;
  double pps = 0;
  uint64_t count = 0;  // 0: the file once (unless a duration is given)
  double duration = 0;
  uint64_t skip = 0;
  unsigned batch = kDefaultBatch;
};

// One thread's share of the file, as the iovecs sendmmsg takes.
struct Share {
  std::vector<iovec> frames;
  uint64_t quota = 0;  // frames to send; 0 with a duration: until the time is up
  std::size_t first = 0;  // where in `frames` the sending starts
  double pps = 0;
  uint64_t sent = 0;
  uint64_t errors = 0;
  std::string failure;
};

int64_t monoNanos() { return fathom::SystemClock().MonoNanos(); }

uint16_t be16(const u_char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The sum of the transport ports of an Ethernet frame (0 when it has none), the same
// for both directions of a connection.
unsigned portSum(const u_char* d, std::size_t len) {
  std::size_t off = kEthernetHeader;
  if (len < off) return 0;
  uint16_t type = be16(d + 12);
  if (type == kEtherVLAN && len >= off + 4) {
    type = be16(d + 16);
    off += 4;
  }
  uint8_t proto = 0;
  if (type == kEtherIPv4 && len >= off + 20) {
    proto = d[off + 9];
    off += static_cast<std::size_t>(d[off] & 0x0f) * 4;
  } else if (type == kEtherIPv6 && len >= off + kIPv6Header) {
    proto = d[off + 6];
    off += kIPv6Header;
  } else {
    return 0;
  }
  if ((proto != kProtoTCP && proto != kProtoUDP) || len < off + 4) return 0;
  return unsigned{be16(d + off)} + be16(d + off + 2);
}

bool parseNumber(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return *text != '\0' && *end == '\0' && errno == 0 && out >= 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: fathom-blast --iface IF [--threads N] [--pps R] [--count N | --duration S] [--skip K] [--batch B] "
               "FILE\n");
  return kUsage;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    double v = 0;
    if (a == "--iface" && hasValue) {
      o.iface = argv[++i];
    } else if ((a == "--threads" || a == "--pps" || a == "--count" || a == "--duration" || a == "--skip" ||
                a == "--batch") &&
               hasValue) {
      if (!parseNumber(argv[++i], v)) return false;
      if (a == "--threads") o.threads = static_cast<int>(v);
      if (a == "--pps") o.pps = v;
      if (a == "--count") o.count = static_cast<uint64_t>(v);
      if (a == "--duration") o.duration = v;
      if (a == "--skip") o.skip = static_cast<uint64_t>(v);
      if (a == "--batch") o.batch = static_cast<unsigned>(v);
    } else if (!a.empty() && a[0] != '-' && o.file.empty()) {
      o.file = a;
    } else {
      return false;
    }
  }
  return !o.iface.empty() && !o.file.empty() && o.threads >= 1 && o.batch >= 1 && o.batch <= kMaxBatch &&
         !(o.count > 0 && o.duration > 0);
}

// Owns the file's frames: one buffer, which the iovecs of every share point into.
bool load(const std::string& path, std::vector<u_char>& bytes, std::vector<std::pair<std::size_t, std::size_t>>& spans,
          std::string& why) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, decltype(&pcap_close)> p(pcap_open_offline(path.c_str(), errbuf), &pcap_close);
  if (!p) {
    why = errbuf;
    return false;
  }
  if (pcap_datalink(p.get()) != DLT_EN10MB) {
    why = path + ": not an Ethernet capture";
    return false;
  }
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  int rc;
  while ((rc = pcap_next_ex(p.get(), &h, &d)) == kFrameRead) {
    spans.emplace_back(bytes.size(), h->caplen);
    bytes.insert(bytes.end(), d, d + h->caplen);
  }
  if (rc == PCAP_ERROR) {
    why = pcap_geterr(p.get());
    return false;
  }
  if (spans.empty()) {
    why = path + ": no frames";
    return false;
  }
  return true;
}

void sendShare(int ifindex, unsigned batch, int64_t start, int64_t deadline, Share& s) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // protocol 0: receives nothing
  if (fd < 0) {
    s.failure = std::string("socket: ") + std::strerror(errno);
    return;
  }
  const int one = 1;
  if (::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one) != 0) {
    s.failure = std::string("PACKET_QDISC_BYPASS: ") + std::strerror(errno);
    ::close(fd);
    return;
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_ifindex = ifindex;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    s.failure = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return;
  }
  std::vector<mmsghdr> msgs(batch);
  std::size_t next = s.first;
  const double nanosPerFrame = s.pps > 0 ? kNanosPerSecond / s.pps : 0;
  while (s.quota == 0 || s.sent + s.errors < s.quota) {
    if (deadline != 0 && monoNanos() >= deadline) break;
    if (nanosPerFrame > 0) {
      // Paced: each frame has its due time from the start; wait for the batch's first.
      const int64_t due = start + static_cast<int64_t>(static_cast<double>(s.sent + s.errors) * nanosPerFrame);
      if (due > monoNanos()) {
        const timespec ts{static_cast<time_t>(due / kNanosPerSecond), static_cast<long>(due % kNanosPerSecond)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
      }
    }
    unsigned n = batch;
    if (s.quota != 0) n = static_cast<unsigned>(std::min<uint64_t>(n, s.quota - s.sent - s.errors));
    // Paced below a batch per due time: send only what has fallen due, so a low rate
    // does not go out in bursts of a whole batch.
    if (nanosPerFrame > 0) {
      const int64_t elapsed = monoNanos() - start;
      const auto dueCount = static_cast<uint64_t>(static_cast<double>(elapsed) / nanosPerFrame) + 1;
      const uint64_t done = s.sent + s.errors;
      n = static_cast<unsigned>(std::clamp<uint64_t>(dueCount > done ? dueCount - done : 1, 1, n));
    }
    for (unsigned i = 0; i < n; ++i) {
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &s.frames[next];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (++next == s.frames.size()) next = 0;
    }
    const int rc = ::sendmmsg(fd, msgs.data(), n, 0);
    unsigned taken = 0;  // frames of the batch done with, sent or refused
    if (rc < 0) {
      if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN) {
        s.failure = std::string("sendmmsg: ") + std::strerror(errno);
        break;
      }
      // The device refused the first frame of the batch: count it and go on past it.
      if (errno != EINTR) {
        ++s.errors;
        taken = 1;
      }
    } else {
      s.sent += static_cast<unsigned>(rc);
      taken = static_cast<unsigned>(rc);
    }
    // The frames after the last one taken were not offered: they go first next time.
    const std::size_t back = (n - taken) % s.frames.size();
    next = (next + s.frames.size() - back) % s.frames.size();
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) return usage();
  const unsigned ifindex = if_nametoindex(o.iface.c_str());
  if (ifindex == 0) {
    std::fprintf(stderr, "fathom-blast: no interface %s\n", o.iface.c_str());
    return kFailure;
  }
  std::vector<u_char> bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::string why;
  if (!load(o.file, bytes, spans, why)) {
    std::fprintf(stderr, "fathom-blast: %s\n", why.c_str());
    return kFailure;
  }
  std::vector<Share> shares(static_cast<std::size_t>(o.threads));
  for (const auto& [offset, length] : spans) {
    const u_char* frame = bytes.data() + offset;
    shares[portSum(frame, length) % shares.size()].frames.push_back(iovec{const_cast<u_char*>(frame), length});
  }
  // A share with no connection of its own (fewer connections than threads) stays idle.
  std::erase_if(shares, [](const Share& s) { return s.frames.empty(); });
  const uint64_t total = o.count > 0 ? o.count : (o.duration > 0 ? 0 : spans.size());
  uint64_t given = 0;
  for (std::size_t i = 0; i < shares.size(); ++i) {
    Share& s = shares[i];
    s.pps = o.pps / static_cast<double>(shares.size());
    s.first = static_cast<std::size_t>(o.skip * s.frames.size() / spans.size() % s.frames.size());
    if (total != 0) {
      // In proportion to the share's part of the file, the last taking what is left.
      s.quota = i + 1 == shares.size() ? total - given : total * s.frames.size() / spans.size();
      given += s.quota;
    }
  }
  const int64_t start = monoNanos();
  const int64_t deadline = o.duration > 0 ? start + static_cast<int64_t>(o.duration * kNanosPerSecond) : 0;
  {
    std::vector<std::jthread> threads;
    for (Share& s : shares) {
      if (total != 0 && s.quota == 0) continue;
      threads.emplace_back([&, ifindex] { sendShare(static_cast<int>(ifindex), o.batch, start, deadline, s); });
    }
  }
  const double seconds = static_cast<double>(monoNanos() - start) / kNanosPerSecond;
  uint64_t sent = 0, errors = 0;
  for (const Share& s : shares) {
    if (!s.failure.empty()) {
      std::fprintf(stderr, "fathom-blast: %s\n", s.failure.c_str());
      return kFailure;
    }
    sent += s.sent;
    errors += s.errors;
  }
  std::printf("blast_sent=%llu\nblast_errors=%llu\nblast_seconds=%.6f\nblast_rate_pps=%.0f\nblast_threads=%zu\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(errors), seconds,
              seconds > 0 ? static_cast<double>(sent) / seconds : 0.0, shares.size());
  return 0;
}
