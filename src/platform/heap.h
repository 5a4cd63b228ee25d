#pragma once
// The allocator's settings for this program, set once at the start of main before any thread runs.
//
// Indexing a document allocates its extracted text and its chunks (tens of MB for a large file) and frees
// them before the next file. With glibc's defaults the heap is trimmed whenever more than twice the last
// large block is free at its top, and blocks past a moving threshold come from fresh mappings: every
// document then gives its pages back and faults them in again (about 9,000 faults for an 11 MB text,
// ten times the cost of reading the file). Here blocks up to kMmapThreshold come from the heap, and up to
// kTrimThreshold of free memory at the top of an arena is kept for the next document.
//
// What an arena keeps stays with it (each thread allocates from an arena of its own), so the threshold is
// what the texts of most documents need, not the largest: at 64 MiB a run on one thread per core kept
// close to a gigabyte. Long work that has ended gives the rest back: each of its threads with
// release_thread_memory before it ends, then release_free_memory.
#include <cstddef>

namespace zembra::platform {

inline constexpr std::size_t kMmapThreshold = std::size_t{32} << 20;
inline constexpr std::size_t kTrimThreshold = std::size_t{16} << 20;

// Sets both thresholds (mallopt). False when the allocator refused one.
bool tune_heap();

// Gives the free pages inside every arena back to the system, and the free top of the main one
// (malloc_trim). For the end of a burst of large allocations; a few milliseconds per 100 MB held.
void release_free_memory();

// Gives back the free memory inside the calling thread's arena (and the others'): from a worker thread
// that is about to end. Made by another thread once this one has ended, the trim misses most of it.
void release_thread_memory();

}  // namespace zembra::platform
