#pragma once
// The allocator's settings for this program, set once at the start of main before any thread runs.
//
// Indexing a document allocates its extracted text and its chunks (tens of MB for a large file) and frees
// them before the next file. With glibc's defaults the heap is trimmed whenever more than twice the last
// large block is free at its top, and blocks past a moving threshold come from fresh mappings: every
// document then gives its pages back and faults them in again (about 9,000 faults for an 11 MB text,
// ten times the cost of reading the file). Here blocks up to kMmapThreshold come from the heap, and up to
// kTrimThreshold of free memory at the top of an arena is kept for the next document.
#include <cstddef>

namespace zembra::platform {

inline constexpr std::size_t kMmapThreshold = std::size_t{32} << 20;
inline constexpr std::size_t kTrimThreshold = std::size_t{64} << 20;

// Sets both thresholds (mallopt). False when the allocator refused one.
bool tune_heap();

}  // namespace zembra::platform
