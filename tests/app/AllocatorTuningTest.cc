#include "app/AllocatorTuning.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <vector>

#include "common/Sanitizers.h"

TEST(AllocatorTuning, UserTunablesWin) {
    EXPECT_FALSE(TuneAllocator("glibc.malloc.trim_threshold=131072"));
    EXPECT_FALSE(TuneAllocator("glibc.rtld.nns=4:glibc.malloc.arena_max=2"));
}

// Frame-sized buffers freed together stay with the process, ready for the next burst, rather
// than going back to the kernel (which makes the next burst fault every page in again).
TEST(AllocatorTuning, FreedFrameBuffersStayWithTheProcess) {
    if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator keeps its own counts";
    ASSERT_TRUE(TuneAllocator(""));
    ASSERT_TRUE(TuneAllocator("glibc.rtld.nns=4"));
    constexpr size_t kBuffer = 96 * 1024;
    constexpr size_t kBuffers = 64;  // 6 MiB: far above glibc's default 128 KiB
    std::vector<void*> buffers;
    for (size_t i = 0; i < kBuffers; ++i) {
        void* buffer = std::malloc(kBuffer);
        ASSERT_NE(buffer, nullptr);
        static_cast<volatile char*>(buffer)[0] = 1;
        buffers.push_back(buffer);
    }
    const size_t freeBefore = mallinfo2().fordblks;
    for (void* buffer : buffers) std::free(buffer);
    EXPECT_GE(mallinfo2().fordblks, freeBefore + kBuffers * kBuffer);
}
