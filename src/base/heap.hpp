// How the process's heap is set up: one arena, grown a few MiB at a time, on
// transparent huge pages where the kernel hands them out on request.
//
// The flow records and their book-keeping are spread over the whole heap, and every
// packet touches some of them. On 4 KiB pages that costs a page fault per new page and
// a TLB miss on many look-ups; on a virtual machine with shadow paging a page fault
// costs over ten microseconds. glibc's malloc asks the kernel for transparent huge
// pages when its tunable glibc.malloc.hugetlb is 1, and tunables are read only when a
// program starts, from GLIBC_TUNABLES.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fathom {

// The GLIBC_TUNABLES value a re-run should have, given the current one (null when
// unset) and the contents of /sys/kernel/mm/transparent_hugepage/enabled; nothing when
// no re-run is wanted: the kernel gives huge pages to every mapping anyway ("always"),
// never gives them ("never", or the file is missing), or the operator already set the
// tunable either way.
std::optional<std::string> HugePageTunables(const char* current, std::string_view thpEnabled);

// Call it first thing in main, before any thread starts or anything is opened:
// RerunWithHugePageHeap, then one malloc arena for all threads (the capture task
// allocates the records, the reporter frees them), a heap that grows 4 MiB at a
// time rather than 128 KiB, which saves a system call per few hundred new flows, and
// blocks of up to 32 MiB (the flow table's arrays, log and walk buffers) taken from
// the heap rather than mapped afresh, with new pages to fault in, each time one grows.
void SetUpHeap(char** argv);

// Runs the program again in place (the same process, arguments and descriptors; only
// GLIBC_TUNABLES gains glibc.malloc.hugetlb=1) when HugePageTunables says so. Returns
// when no re-run is wanted or it cannot be done; the caller then goes on as it is.
// Sanitizer builds (their own malloc) and runs under valgrind (a re-run would leave
// it) never re-run. Setting GLIBC_TUNABLES=glibc.malloc.hugetlb=0 turns it off.
void RerunWithHugePageHeap(char** argv);
// False in sanitizer builds, which never re-run.
bool HugePageRerunBuilt();

}  // namespace fathom
