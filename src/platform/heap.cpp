#include "platform/heap.h"

#include <malloc.h>

namespace zembra::platform {

bool tune_heap() {
  // Fixing M_MMAP_THRESHOLD also stops glibc from moving both thresholds as blocks are freed.
  const bool mmap_set = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold)) == 1;
  const bool trim_set = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold)) == 1;
  return mmap_set && trim_set;
}

}  // namespace zembra::platform
