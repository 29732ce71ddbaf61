#include "capture/pcap_file_reader.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace fathom::capture {

namespace {

constexpr uint32_t kMicroMagic = 0xa1b2c3d4;
constexpr uint32_t kNanoMagic = 0xa1b23c4d;
constexpr int64_t kNanosPerMicro = 1000;

// The reader publishes its offset once per this many bytes read.
constexpr std::size_t kHousekeepingBytes = std::size_t{1} << 20;
// Pages are mapped in this far ahead of the reader, a window at a time, with one
// system call instead of a page fault per few pages.
constexpr std::size_t kPopulateAheadBytes = std::size_t{8} << 20;
constexpr std::size_t kPopulateStepBytes = std::size_t{2} << 20;
// Pages this far behind the reader are let go (their frames were handed over long
// ago), so that the process does not count the whole file as resident: the kernel
// keeps them in its page cache, and a worker that still reads one maps it in again.
// About what four workers' rings hold when full (4 MiB each: 100,000 records, which at
// 100 bytes a record and a quarter of the frames span 40 MB of the file); a worker
// further behind maps a few pages in again.
constexpr std::size_t kKeepBehindBytes = std::size_t{32} << 20;
// Let go of this much at a time: a call costs a TLB flush on every CPU the process runs on.
constexpr std::size_t kDropStepBytes = std::size_t{8} << 20;

// The mappings the SIGBUS handler looks after. A slot's range is set while its reader
// lives; `used` is taken and given back by the readers, the rest read by the handler.
constexpr int kGuardSlots = 64;
struct GuardSlot {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> shrank{false};
};
GuardSlot gSlots[kGuardSlots];
struct sigaction gPrevious {};
std::once_flag gInstalled;
bool gGuarding = false;
uintptr_t gPageMask = 0;

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// A fault in a guarded mapping means its file ended before the page: zero-filled memory
// takes the place of the rest of the mapping and the reader is told; the access that
// faulted is retried and reads zeros. Only system calls and atomics here.
void onBusError(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardSlot& slot : gSlots) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= end) continue;
    const uintptr_t page = at & gPageMask;
    void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                         -1, 0);
    if (zeros == MAP_FAILED) break;
    slot.shrank.store(true, std::memory_order_release);
    return;
  }
  // Not ours: whoever handled it before, or the default action (the access faults
  // again once this returns, and the process ends as it would have).
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(signal, info, context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
  } else {
    ::signal(SIGBUS, SIG_DFL);
  }
}

bool installGuard() {
  std::call_once(gInstalled, [] {
    gPageMask = ~(static_cast<uintptr_t>(pageSize()) - 1);
    struct sigaction sa {};
    sa.sa_sigaction = onBusError;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    gGuarding = ::sigaction(SIGBUS, &sa, &gPrevious) == 0;
  });
  return gGuarding;
}

int claimSlot() {
  for (int i = 0; i < kGuardSlots; ++i) {
    bool free = false;
    if (gSlots[i].used.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      gSlots[i].shrank.store(false, std::memory_order_relaxed);
      return i;
    }
  }
  return -1;
}

void releaseSlot(int i) {
  gSlots[i].begin.store(0, std::memory_order_release);
  gSlots[i].end.store(0, std::memory_order_release);
  gSlots[i].used.store(false, std::memory_order_release);
}

std::size_t pageDown(std::size_t n) { return n & ~(pageSize() - 1); }
std::size_t pageUp(std::size_t n) { return pageDown(n + pageSize() - 1); }

}  // namespace

std::optional<ClassicLayout> MappedCapture::Classic(const uint8_t (&magic)[4]) {
  uint32_t v;
  std::memcpy(&v, magic, sizeof v);
  if (v == kMicroMagic || v == kNanoMagic) return ClassicLayout{false, v == kNanoMagic, 0};
  v = __builtin_bswap32(v);
  if (v == kMicroMagic || v == kNanoMagic) return ClassicLayout{true, v == kNanoMagic, 0};
  return std::nullopt;
}

bool MappedCapture::ReadsLinkType(int dlt) {
  switch (dlt) {
    case DLT_NULL:
    case DLT_EN10MB:
    case DLT_RAW:
    case DLT_LOOP:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_IPV4:
    case DLT_IPV6:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<MappedCapture>> MappedCapture::ForHandle(pcap_t* p) {
  // No reader and no error: the file is left to libpcap.
  const auto libpcaps = [] { return Result<std::unique_ptr<MappedCapture>>(nullptr); };
  FILE* file = pcap_file(p);
  if (file == nullptr || pcap_major_version(p) != 2 || pcap_minor_version(p) != 4 ||
      pcap_get_tstamp_precision(p) != PCAP_TSTAMP_PRECISION_NANO || !ReadsLinkType(pcap_datalink(p))) {
    return libpcaps();
  }
  // The header libpcap read must be the file's first bytes (a stream handed over
  // part-way, such as a shared standard input, is not read from its start).
  if (::ftello(file) != static_cast<off_t>(kFileHeaderBytes)) return libpcaps();
  const int fd = ::fileno(file);
  struct stat st {};
  uint8_t magic[4];
  // pread: the stream's own offset stays where libpcap left it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::pread(fd, magic, sizeof magic, 0) != sizeof magic) {
    return libpcaps();
  }
  std::optional<ClassicLayout> layout = Classic(magic);
  if (!layout || layout->swapped != (pcap_is_swapped(p) == 1) || pcap_snapshot(p) <= 0) return libpcaps();
  layout->snapshot = static_cast<uint32_t>(pcap_snapshot(p));
  return Map(fd, *layout);
}

Result<std::unique_ptr<MappedCapture>> MappedCapture::Map(int fd, const ClassicLayout& layout) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errorf("fstat: {}", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error::Static("not a regular file");
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size < kFileHeaderBytes) return Error::Static("shorter than a file header");
  if (!installGuard()) return Errorf("SIGBUS handler: {}", std::strerror(errno));
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return Errorf("dup: {}", std::strerror(errno));
  const int slot = claimSlot();
  if (slot < 0) return Error::Static("too many capture files mapped");
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, own.get(), 0);
  if (base == MAP_FAILED) {
    const int saved = errno;
    releaseSlot(slot);
    return Errorf("mmap: {}", std::strerror(saved));
  }
  gSlots[slot].end.store(reinterpret_cast<uintptr_t>(base) + size, std::memory_order_release);
  gSlots[slot].begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
  // Read once, front to back: the kernel may read ahead further.
  ::madvise(base, size, MADV_SEQUENTIAL);
  return std::unique_ptr<MappedCapture>(
      new MappedCapture(std::move(own), static_cast<const uint8_t*>(base), size, layout, slot));
}

MappedCapture::MappedCapture(UniqueFd fd, const uint8_t* base, std::size_t size, const ClassicLayout& layout, int slot)
    : fd_(std::move(fd)),
      base_(base),
      size_(size),
      swapped_(layout.swapped),
      fractionScale_(layout.nanoseconds ? 1 : kNanosPerMicro),
      snapshot_(layout.snapshot),
      slot_(slot),
      pager_([this](std::stop_token stop) { page(stop); }) {}

MappedCapture::~MappedCapture() {
  pager_.request_stop();
  pager_.join();
  // Out of the handler's table before the range can be mapped again by anyone else.
  gSlots[slot_].begin.store(0, std::memory_order_release);
  ::munmap(const_cast<uint8_t*>(base_), size_);
  releaseSlot(slot_);
}

bool MappedCapture::shrank() const noexcept { return gSlots[slot_].shrank.load(std::memory_order_acquire); }

void MappedCapture::housekeep() noexcept {
  published_.store(at_, std::memory_order_release);
  housekeepAt_ = at_ + kHousekeepingBytes;
  if (at_ < wakeAt_) return;
  wakeAt_ = at_ + kPopulateStepBytes;
  { std::lock_guard lock(mu_); }
  moved_.notify_one();
}

void MappedCapture::page(std::stop_token stop) {
  uint8_t* const base = const_cast<uint8_t*>(base_);
  std::unique_lock lock(mu_);
  for (;;) {
    std::size_t at = 0;
    const auto work = [&] {
      at = published_.load(std::memory_order_acquire);
      return (populatedTo_ < size_ && at + kPopulateAheadBytes > populatedTo_) ||
             at > droppedTo_ + kKeepBehindBytes + kDropStepBytes;
    };
    if (!moved_.wait(lock, stop, work)) return;
    lock.unlock();
    if (populatedTo_ < size_ && at + kPopulateAheadBytes > populatedTo_) {
      const std::size_t from = std::max(populatedTo_, pageDown(at));
      const std::size_t to = std::min(size_, pageUp(from + kPopulateStepBytes));
      // Fails (EFAULT) past the end of a file that shrank; the reads then find out.
      ::madvise(base + from, to - from, MADV_POPULATE_READ);
      populatedTo_ = to;
    }
    if (at > droppedTo_ + kKeepBehindBytes + kDropStepBytes) {
      // From the start each time: a worker that fell further behind than this (one
      // that gets few of the frames sleeps until an eighth of its ring is full) has
      // mapped its pages in again, and they go again now. Over pages already let go
      // the call costs little.
      const std::size_t to = pageDown(at - kKeepBehindBytes);
      ::madvise(base, to, MADV_DONTNEED);
      droppedTo_ = to;
    }
    lock.lock();
  }
}

MappedCapture::Status MappedCapture::fail(Damage d, uint32_t captureLength) noexcept {
  damage_ = d;
  damageAt_ = at_;
  damageLength_ = captureLength;
  published_.store(at_, std::memory_order_relaxed);
  return Status::Fault;
}

MappedCapture::Status MappedCapture::end(std::size_t left) noexcept {
  struct stat st {};
  if (shrank() || (::fstat(fd_.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) < size_)) {
    return fail(Damage::Shrank);
  }
  if (left != 0) return fail(Damage::CutHeader);
  published_.store(at_, std::memory_order_relaxed);
  return Status::End;
}

std::string MappedCapture::Fault() const {
  const std::size_t left = size_ - damageAt_;
  switch (damage_) {
    case Damage::None:
      return {};
    case Damage::CutHeader:
      return fmt::format("truncated dump file; the record header at byte {} has {} of its {} bytes", damageAt_, left,
                         kRecordHeaderBytes);
    case Damage::CutRecord:
      return fmt::format("truncated dump file; the record at byte {} holds {} captured bytes, the file {} more",
                         damageAt_, damageLength_, left - kRecordHeaderBytes);
    case Damage::TooLong:
      return fmt::format("invalid packet capture length {} in the record at byte {}, more than the maximum of {}",
                         damageLength_, damageAt_, kMaxCaptureLength);
    case Damage::Shrank:
      return fmt::format("the file shrank below byte {} while it was read (it had {} bytes when opened)", damageAt_,
                         size_);
  }
  return {};
}

}  // namespace fathom::capture
