#include "platform/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

// In a child process, as the settings are process-wide: a 20 MB block (a large document's text) comes from
// the heap, not a fresh mapping, and freeing it keeps its pages for the next one instead of trimming them.
TEST(Heap, LargeTextsReuseTheHeapInsteadOfMappingAndTrimming) {
  EXPECT_EXIT(
      {
        if (!zembra::platform::tune_heap()) std::_Exit(2);
        const std::size_t size = std::size_t{20} << 20;
        const struct mallinfo2 before = mallinfo2();
        char* p = static_cast<char*>(std::malloc(size));
        std::memset(p, 1, size);
        asm volatile("" : : "r"(p) : "memory");  // the block is used: the compiler keeps malloc and free
        const struct mallinfo2 held = mallinfo2();
        std::free(p);
        const struct mallinfo2 after = mallinfo2();
        if (held.hblkhd != before.hblkhd) std::_Exit(3);  // mapped apart from the heap
        if (after.arena < size) std::_Exit(4);             // given back at the free
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
