#include "platform/heap.h"

#include <malloc.h>

namespace zembra::platform {

bool tune_heap() {
  // Fixing M_MMAP_THRESHOLD also stops glibc from moving both thresholds as blocks are freed.
  const bool mmap_set = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
  const bool trim_set = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) == 1;
  return mmap_set && trim_set;
}

void release_free_memory() { (void)malloc_trim(0); }

// The same call, but made on the thread whose arena it is for: once that thread has ended, its cached
// small blocks go back to the arena and join the free memory around them to the arena's top, which
// malloc_trim does not give back.
void release_thread_memory() { (void)malloc_trim(0); }

}  // namespace zembra::platform
