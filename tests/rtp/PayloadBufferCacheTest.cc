#include "rtp/PayloadBufferCache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "rtp/MediaFrame.h"

namespace {

uint8_t* Buffer(size_t size) { return static_cast<uint8_t*>(std::malloc(size)); }

TEST(PayloadBufferCacheTest, TakesTheSmallestBufferThatFitsWithinTwiceTheSize) {
    PayloadBufferCache cache;
    uint8_t* small = Buffer(4000);
    uint8_t* middle = Buffer(10000);
    uint8_t* large = Buffer(60000);
    ASSERT_TRUE(cache.Give(large, 60000));
    ASSERT_TRUE(cache.Give(small, 4000));
    ASSERT_TRUE(cache.Give(middle, 10000));

    size_t capacity = 0;
    EXPECT_EQ(cache.Take(20000, capacity), nullptr);  // 60000 is more than twice, 10000 too small
    EXPECT_EQ(cache.Take(3000, capacity), small);
    EXPECT_EQ(capacity, 4000u);
    EXPECT_EQ(cache.Take(3000, capacity), nullptr);  // 10000 would waste more than half
    EXPECT_EQ(cache.Take(9000, capacity), middle);
    EXPECT_EQ(cache.Take(30000, capacity), large);
    EXPECT_EQ(capacity, 60000u);
    EXPECT_EQ(cache.Kept(), 0u);
    EXPECT_EQ(cache.KeptBytes(), 0u);
    for (uint8_t* b : {small, middle, large}) std::free(b);
}

TEST(PayloadBufferCacheTest, KeepsWithinItsBoundsDroppingTheOldest) {
    PayloadBufferCache cache;
    uint8_t* huge = Buffer(PayloadBufferCache::kMaxBufferBytes + 1);
    EXPECT_FALSE(cache.Give(huge, PayloadBufferCache::kMaxBufferBytes + 1));
    std::free(huge);

    std::vector<uint8_t*> given;
    for (size_t i = 0; i < PayloadBufferCache::kBuffers + 3; ++i) {
        given.push_back(Buffer(1000 + i));
        ASSERT_TRUE(cache.Give(given.back(), 1000 + i));
    }
    EXPECT_EQ(cache.Kept(), PayloadBufferCache::kBuffers);
    size_t capacity = 0;
    EXPECT_EQ(cache.Take(1000, capacity), given[3]);  // the three oldest went back to malloc
    std::free(given[3]);

    // The bytes kept are bounded too: four buffers of 1 MiB fill it, a fifth drops the oldest.
    PayloadBufferCache bytes;
    std::vector<uint8_t*> big;
    for (int i = 0; i < 5; ++i) {
        big.push_back(Buffer(PayloadBufferCache::kMaxBufferBytes));
        ASSERT_TRUE(bytes.Give(big.back(), PayloadBufferCache::kMaxBufferBytes));
        EXPECT_LE(bytes.KeptBytes(), PayloadBufferCache::kMaxKeptBytes);
    }
    EXPECT_EQ(bytes.Kept(), 4u);
    EXPECT_EQ(bytes.Take(PayloadBufferCache::kMaxBufferBytes, capacity), big[1]);
    std::free(big[1]);
}

TEST(PayloadBufferCacheTest, AFramesBufferServesTheNextFrame) {
    if (PayloadBufferCache::ForThread() == nullptr) GTEST_SKIP() << "no cache under AddressSanitizer";
    // A size no other test leaves behind, so the best fit is this frame's buffer (which may
    // itself have come from the cache, a little larger).
    constexpr size_t kCapacity = 123457;
    const uint8_t* first = nullptr;
    size_t firstCapacity = 0;
    {
        MediaFrame frame(kCapacity);
        first = frame.Data();
        firstCapacity = frame.Capacity();
        ASSERT_NE(first, nullptr);
    }
    MediaFrame next(kCapacity);
    EXPECT_EQ(next.Data(), first);
    EXPECT_EQ(next.Capacity(), firstCapacity);
    EXPECT_EQ(next.Size(), 0u);
}

}  // namespace
