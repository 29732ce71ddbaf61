// How the process's heap is set up: one arena, grown a few MiB at a time. The flow
// records and their book-keeping do not live here: they live in memory the sniffer maps
// on transparent huge pages itself.
#pragma once

namespace fathom {

// Call it first thing in main, before any thread starts: one malloc arena for all
// threads (the capture task allocates what the reporter frees, snapshots pass between
// them), a heap that grows 4 MiB at a time rather than 128 KiB, which saves a system
// call per few hundred small allocations, and blocks of up to 8 MiB (log batches, small
// snapshot buffers) taken from the heap rather than mapped afresh, with new pages to
// fault in, each time one grows. Larger blocks are mapped: the snapshot buffers of a
// big table (about 30 MB at 270,000 flows) are kept and reused tick after tick, and
// when a new high of the flow count moves one to a larger block, the old block goes
// back to the system at once; in the heap it stayed behind as a hole that the larger
// blocks could not use, and resident memory rose with every such move.
void SetUpHeap();

}  // namespace fathom
