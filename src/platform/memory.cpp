#include "platform/memory.h"

#include <malloc.h>

namespace zembra::platform {

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);  // every arena, whole free pages included
#endif
}

}  // namespace zembra::platform
