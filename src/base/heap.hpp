// How the process's heap is set up: one arena, grown a few MiB at a time. The flow
// records and their book-keeping do not live here: they live in memory the sniffer maps
// on transparent huge pages itself.
#pragma once

namespace fathom {

// Call it first thing in main, before any thread starts: one malloc arena for all
// threads (the capture task allocates what the reporter frees, snapshots pass between
// them), a heap that grows 4 MiB at a time rather than 128 KiB, which saves a system
// call per few hundred small allocations, and blocks of up to 32 MiB (log and snapshot
// buffers) taken from the heap rather than mapped afresh, with new pages to fault in,
// each time one grows.
void SetUpHeap();

}  // namespace fathom
