/*
 * Pins how a media frame owns and grows its payload buffer, and what survives when a frame is
 * cloned or gives up its SEI. Appends fill the buffer and enlarge it by a doubling rule up to a
 * fixed cap, beyond which data is refused. Clones are made through the base class but must keep
 * the derived type, the flags and the times, with buffers of their own. The growth cases run on
 * separate threads because buffers may be reused within a thread.
 */
#include "rtp/MediaFrame.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rtp/VideoFrameH26x.h"
#include "rtp/VideoFrameJPEG.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(MediaFrameTest, ConstructorSetsTheDocumentedDefaults) {
    timespec capture{12, 34};
    MediaFrame frame(65535, &capture);
    EXPECT_GE(frame.Capacity(), 65535u);  // rounded up to its size class where a cache keeps it
    EXPECT_EQ(frame.Size(), 0u);
    EXPECT_EQ(frame.kind, FrameKind::Generic);
    EXPECT_TRUE(frame.keyFrame);
    EXPECT_EQ(frame.captureTime.tv_sec, 12);
    EXPECT_EQ(frame.captureTime.tv_nsec, 34);
    // The constructor is given only the capture time, so a nonzero sum shows that it stamped the
    // receive time itself.
    EXPECT_NE(frame.receiveTime.tv_sec + frame.receiveTime.tv_nsec, 0);
    EXPECT_FALSE(frame.timing);
    EXPECT_EQ(VideoFrameJPEG(0).kind, FrameKind::Jpeg);
    EXPECT_EQ(VideoFrameH26x(0).kind, FrameKind::H26x);
}

struct GrowthCase {
    const char* name;
    size_t initialCapacity;
    size_t firstAppend;  // fills the buffer first
    size_t secondAppend;
    // When the buffer is too small, the length of the new data is doubled, at least once, until it
    // holds old and new bytes together. With 10 bytes held and 30 appended, 40 are needed: 30
    // becomes 60, which is enough.
    size_t expectedCapacity;
};

class MediaFrameGrowthTest : public testing::TestWithParam<GrowthCase> {};

// A fatal assertion inside the lambda leaves only the lambda. The join keeps the captured case
// alive while the thread uses it, and lets failures be recorded before the test ends.
TEST_P(MediaFrameGrowthTest, CapacityFollowsTheGrowthRule) {
    const GrowthCase& c = GetParam();
    // On a thread of its own, whose buffer cache is empty: the frame starts with exactly the
    // buffer it asks for, not one that an earlier test left behind.
    std::thread([&] {
        MediaFrame frame(c.initialCapacity);
        Bytes first(c.firstAppend, 0x11), second(c.secondAppend, 0x22);
        // In the case with no buffer this append is empty, and it must still be accepted.
        ASSERT_EQ(frame.Append(first), AppendAccepted);
        ASSERT_EQ(frame.Append(second), AppendAccepted);
        EXPECT_EQ(frame.Capacity(), c.expectedCapacity);
        ASSERT_EQ(frame.Size(), c.firstAppend + c.secondAppend);
        // The first byte of the second append must lie directly behind the first data, also after
        // the buffer has grown.
        EXPECT_EQ(frame.Bytes()[c.firstAppend], 0x22);
        EXPECT_EQ(frame.Bytes().back(), 0x22);
    }).join();
}

// In the full-buffer case 65535 + 1400 = 66935 bytes are needed; 1400 times 32 is 44800, too
// little, and times 64 is 89600.
INSTANTIATE_TEST_SUITE_P(Cases, MediaFrameGrowthTest,
                         testing::Values(GrowthCase{"NoBufferDoublesTheLength", 0, 0, 100, 200},
                                         GrowthCase{"FitsWithoutGrowth", 65535, 60000, 5535, 65535},
                                         // 1400 doubled six times, not twice the old buffer.
                                         GrowthCase{"FullBufferByOnePacket", 65535, 65535, 1400, 89600},
                                         GrowthCase{"DoublesAtLeastOnce", 10, 10, 30, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MediaFrameTest, AppendStopsAtThePayloadCap) {
    MediaFrame frame(0);
    Bytes chunk(MediaFrame::kMaxPayloadBytes / 4, 0x5A);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(frame.Append(chunk), AppendAccepted);
    EXPECT_EQ(frame.Size(), MediaFrame::kMaxPayloadBytes);
    // Doubling must not carry the capacity past the cap either.
    EXPECT_LE(frame.Capacity(), MediaFrame::kMaxPayloadBytes);

    uint8_t one = 1;
    // At the cap even one byte is refused, and the size stays as it was.
    EXPECT_EQ(frame.Append(&one, 1), AppendIgnored);
    EXPECT_EQ(frame.Size(), MediaFrame::kMaxPayloadBytes);
}

TEST(MediaFrameTest, CloneOfAnEmptyFrameHasNoBuffer) {
    MediaFrame frame(65535);
    auto copy = frame.Clone();
    // The source has a buffer of at least 65535 bytes but uses none of it, so the clone allocates
    // nothing.
    EXPECT_EQ(copy->Data(), nullptr);
    EXPECT_EQ(copy->Capacity(), 0u);
    EXPECT_EQ(copy->Size(), 0u);
}

TEST(MediaFrameTest, CloneIsADeepCopyOfExactlyTheUsedBytes) {
    VideoFrameJPEG frame(65535);
    // Larger than the initial capacity, so the source has to grow; the clone is then sized by the
    // 70000 bytes used, not by the source's capacity.
    Bytes image(70000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    frame.Append(image);
    frame.captureTime = {1, 2};
    frame.playoutTime = {3, 4};
    frame.keyFrame = false;
    frame.timing.emplace();
    frame.timing->captureIntervalUs = 40000;

    auto copy = frame.Clone();
    EXPECT_EQ(copy->kind, FrameKind::Jpeg);
    EXPECT_EQ(copy->Capacity(), 70000u);
    EXPECT_NE(copy->Data(), frame.Data());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), copy->Bytes().begin(), copy->Bytes().end()));
    EXPECT_EQ(copy->captureTime.tv_nsec, 2);
    EXPECT_EQ(copy->playoutTime.tv_sec, 3);
    EXPECT_FALSE(copy->keyFrame);
    ASSERT_TRUE(copy->timing);
    EXPECT_EQ(copy->timing->captureIntervalUs, 40000);
}

TEST(MediaFrameTest, H26xCloneKeepsFlagsAndCopiesTheSei) {
    VideoFrameH26x frame(65535);
    const uint8_t sei[] = {0x06, 0x05, 0x01, 0x80};
    const uint8_t slice[] = {0x41, 0x9A, 0x22};
    frame.Append(sei, sizeof sei);
    frame.Append(slice, sizeof slice);

    auto copy = frame.Clone();
    // Clone returns a base pointer; the cast succeeds only if the copy is still an H.26x frame.
    auto* h26x = dynamic_cast<VideoFrameH26x*>(copy.get());
    ASSERT_NE(h26x, nullptr);
    EXPECT_TRUE(h26x->hasNonIdrSlice);
    EXPECT_FALSE(h26x->keyFrame);
    EXPECT_FALSE(h26x->noNalUnits);
    ASSERT_TRUE(h26x->HasSei());
    // Two distinct strings with equal contents: a shared one would be freed twice or change under
    // the other frame.
    EXPECT_NE(h26x->sei.get(), frame.sei.get());
    EXPECT_EQ(*h26x->sei, *frame.sei);
}

TEST(MediaFrameTest, TakeSeiHandsOverTheString) {
    std::unique_ptr<std::string> taken;
    {
        auto frame = std::make_unique<VideoFrameH26x>(65535);
        const uint8_t sei[] = {0x06, 0x05, 0x01, 0x80};
        frame->Append(sei, sizeof sei);
        // Taken through the base class, as code that knows only MediaFrame would do it.
        MediaFrame& base = *frame;
        EXPECT_TRUE(base.HasSei());
        taken = base.TakeSei();
        EXPECT_FALSE(base.HasSei());
        EXPECT_EQ(base.TakeSei(), nullptr);
    }
    // The frame is gone; the string is ours and intact.
    ASSERT_NE(taken, nullptr);
    // The length is given because the text starts with zero bytes, which would otherwise end it at
    // once: three bytes of start code and four of SEI make 7.
    EXPECT_EQ(*taken, std::string("\x00\x00\x01\x06\x05\x01\x80", 7));
    EXPECT_EQ(MediaFrame(0).TakeSei(), nullptr);
}

}  // namespace
