#include "rtp/PayloadBufferCache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "rtp/MediaFrame.h"

namespace {

uint8_t* Buffer(size_t size) { return static_cast<uint8_t*>(std::malloc(size)); }

TEST(PayloadBufferCacheTest, TakesABufferOfTheWantedSizeClass) {
    PayloadBufferCache cache;
    uint8_t* small = Buffer(4096);
    uint8_t* odd = Buffer(5000);  // kept with the 4 KiB ones: it holds any of them
    uint8_t* middle = Buffer(16384);
    uint8_t* large = Buffer(65536);
    for (auto [buffer, size] : {std::pair{large, 65536}, {small, 4096}, {odd, 5000}, {middle, 16384}})
        ASSERT_TRUE(cache.Give(buffer, size_t(size)));
    EXPECT_EQ(cache.Kept(), 4u);
    EXPECT_EQ(cache.KeptBytes(), 91016u);

    size_t capacity = 0;
    EXPECT_EQ(cache.Take(20000, capacity), nullptr);  // 65536 is another class, 16384 too small
    EXPECT_EQ(cache.Take(4097, capacity), nullptr);   // 5000 would hold it, but not every 4 KiB one would
    EXPECT_EQ(cache.Take(3000, capacity), odd);       // the last given first
    EXPECT_EQ(capacity, 5000u);
    EXPECT_EQ(cache.Take(4096, capacity), small);
    EXPECT_EQ(cache.Take(4000, capacity), nullptr);  // 16384 would waste three quarters
    EXPECT_EQ(cache.Take(9000, capacity), middle);
    EXPECT_EQ(cache.Take(40000, capacity), large);
    EXPECT_EQ(capacity, 65536u);
    EXPECT_EQ(cache.Kept(), 0u);
    EXPECT_EQ(cache.KeptBytes(), 0u);
    for (uint8_t* b : {small, odd, middle, large}) std::free(b);

    // What a miss allocates goes back to the class the same size asks for.
    EXPECT_EQ(PayloadBufferCache::SizeFor(6131), 8192u);
    EXPECT_EQ(PayloadBufferCache::SizeFor(100), PayloadBufferCache::kMinBufferBytes);
    EXPECT_EQ(PayloadBufferCache::SizeFor(PayloadBufferCache::kMaxBufferBytes + 1),
              PayloadBufferCache::kMaxBufferBytes + 1);
}

// A burst of frames completed on every stream before any begins its next: all their buffers
// are kept, for as many streams as the bound allows.
TEST(PayloadBufferCacheTest, KeepsABufferForEachStreamOfABurst) {
    PayloadBufferCache cache;
    constexpr size_t kStreams = 300;
    std::vector<uint8_t*> given;
    for (size_t i = 0; i < kStreams; ++i) {
        given.push_back(Buffer(8192));
        ASSERT_TRUE(cache.Give(given.back(), 8192));
    }
    size_t capacity = 0;
    for (size_t i = 0; i < kStreams; ++i) EXPECT_EQ(cache.Take(6131 + i, capacity), given[kStreams - 1 - i]);
    for (uint8_t* b : given) std::free(b);
}

TEST(PayloadBufferCacheTest, KeepsWithinItsBoundsDroppingTheClassLeastLatelyUsed) {
    PayloadBufferCache cache;
    for (size_t size : {PayloadBufferCache::kMaxBufferBytes + 1, PayloadBufferCache::kMinBufferBytes - 1}) {
        uint8_t* odd = Buffer(size);
        EXPECT_FALSE(cache.Give(odd, size));
        std::free(odd);
    }

    // Count: one more buffer than the bound sends one back to malloc.
    for (size_t i = 0; i < PayloadBufferCache::kBuffers + 1; ++i) ASSERT_TRUE(cache.Give(Buffer(4096), 4096));
    EXPECT_EQ(cache.Kept(), PayloadBufferCache::kBuffers);

    // Bytes: key-frame buffers fill the rest; the 4 KiB class, used least lately, makes room.
    PayloadBufferCache bytes;
    size_t capacity = 0;
    uint8_t* small = Buffer(4096);
    ASSERT_TRUE(bytes.Give(small, 4096));
    constexpr size_t kLarge = PayloadBufferCache::kMaxKeptBytes / PayloadBufferCache::kMaxBufferBytes;
    std::vector<uint8_t*> large;
    for (size_t i = 0; i < kLarge; ++i) {
        large.push_back(Buffer(PayloadBufferCache::kMaxBufferBytes));
        ASSERT_TRUE(bytes.Give(large.back(), PayloadBufferCache::kMaxBufferBytes));
        EXPECT_LE(bytes.KeptBytes(), PayloadBufferCache::kMaxKeptBytes);
    }
    EXPECT_EQ(bytes.Kept(), kLarge);
    EXPECT_EQ(bytes.Take(4096, capacity), nullptr);
    EXPECT_EQ(bytes.Take(PayloadBufferCache::kMaxBufferBytes, capacity), large.back());
    std::free(large.back());
}

TEST(PayloadBufferCacheTest, AFramesBufferServesTheNextFrame) {
    if (PayloadBufferCache::ForThread() == nullptr) GTEST_SKIP() << "no cache under AddressSanitizer";
    // A size as the parsers ask for one (rounded up to its class), on a thread of its own whose
    // cache holds nothing of earlier tests: the next frame gets the first one's buffer.
    const size_t capacity = PayloadBufferCache::SizeFor(123457);
    std::thread([capacity] {
        const uint8_t* first = nullptr;
        {
            MediaFrame frame(capacity);
            first = frame.Data();
            ASSERT_NE(first, nullptr);
        }
        MediaFrame next(capacity);
        EXPECT_EQ(next.Data(), first);
        EXPECT_EQ(next.Capacity(), capacity);
        EXPECT_EQ(next.Size(), 0u);
    }).join();
}

}  // namespace
