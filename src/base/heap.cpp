#include "base/heap.hpp"

#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fathom {
namespace {

constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
constexpr std::string_view kHugeTLBTunable = "glibc.malloc.hugetlb";
constexpr const char* kTHPModeFile = "/sys/kernel/mm/transparent_hugepage/enabled";
constexpr const char* kSelf = "/proc/self/exe";
constexpr int kHeapGrowthStep = 4 << 20;
constexpr int kMmapThreshold = 32 << 20;

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

bool underValgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

}  // namespace

std::optional<std::string> HugePageTunables(const char* current, std::string_view thpEnabled) {
  // The file reads e.g. "always [madvise] never": the bracketed word is the mode.
  if (thpEnabled.find("[madvise]") == std::string_view::npos) return std::nullopt;
  const std::string_view now = current != nullptr ? current : "";
  if (now.find(kHugeTLBTunable) != std::string_view::npos) return std::nullopt;
  std::string value(now);
  if (!value.empty()) value += ':';
  value += kHugeTLBTunable;
  value += "=1";
  return value;
}

void RerunWithHugePageHeap(char** argv) {
  if (argv == nullptr || argv[0] == nullptr || sanitized() || underValgrind()) return;
  std::ifstream in(kTHPModeFile);
  const std::string mode((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char* current = std::getenv(kTunablesVariable);
  const std::optional<std::string> value = HugePageTunables(current, mode);
  if (!value) return;
  const std::optional<std::string> before = current != nullptr ? std::optional<std::string>(current) : std::nullopt;
  // The program's own path rather than /proc/self/exe, whose name ("exe") would
  // become the process's name in ps and pgrep.
  char self[PATH_MAX + 1];
  const ssize_t n = ::readlink(kSelf, self, PATH_MAX);
  if (n <= 0) return;
  self[n] = '\0';
  if (::setenv(kTunablesVariable, value->c_str(), 1) != 0) return;
  ::execv(self, argv);
  // Not run again (no /proc, or the program file was replaced meanwhile): go on as
  // before, with the environment as it was.
  if (before) {
    ::setenv(kTunablesVariable, before->c_str(), 1);
  } else {
    ::unsetenv(kTunablesVariable);
  }
}

bool HugePageRerunBuilt() { return !sanitized(); }

void SetUpHeap(char** argv) {
  RerunWithHugePageHeap(argv);
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, kHeapGrowthStep);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace fathom
