#include "platform/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define ZEMBRA_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEMBRA_SANITIZER_ALLOCATOR 1
#endif
#endif

// In a child process, as the settings are process-wide: a 12 MB block (a large document's text) comes from
// the heap, not a fresh mapping, and freeing it keeps its pages for the next one instead of trimming them.
// The sanitizers' allocator has no such settings: there the call must say so, and nothing else holds.
TEST(Heap, LargeTextsReuseTheHeapInsteadOfMappingAndTrimming) {
#ifdef ZEMBRA_SANITIZER_ALLOCATOR
  EXPECT_FALSE(zembra::platform::tune_heap());
  GTEST_SKIP() << "the sanitizers' allocator cannot be tuned";
#endif
  EXPECT_EXIT(
      {
        if (!zembra::platform::tune_heap()) std::_Exit(2);
        const std::size_t size = std::size_t{12} << 20;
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
