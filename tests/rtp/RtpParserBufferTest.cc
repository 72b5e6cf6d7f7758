// Frame buffers follow what the stream really sends, and the clock read once per frame still
// stamps every frame.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/RtpAudioParser.h"
#include "rtp/RtpFixtures.h"
#include "rtp/RtpH264Parser.h"

namespace {

using namespace rtp_test;

constexpr uint8_t kPt = 8;
constexpr size_t kMaxPacketPayload = 60000;

/// Sends one frame of `size` bytes as packets of at most kMaxPacketPayload, marker on the last.
void SendFrame(RtpParser& parser, uint16_t& sequence, uint32_t timestamp, size_t size) {
    for (size_t sent = 0; sent < size;) {
        size_t part = std::min(kMaxPacketPayload, size - sent);
        sent += part;
        Feed(parser, MakeRtp({sequence++, timestamp, sent == size, kPt, 0x1234, Bytes(part, 0x55)}));
    }
}

struct CapacityCase {
    const char* name;
    std::vector<size_t> frameSizes;
    size_t lastAtLeast;  // the next frame's buffer: holds the frames sent lately
    size_t lastAtMost;   // and not much more
};

class RtpParserBufferTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(RtpParserBufferTest, NextFrameBufferFollowsTheStream) {
    const CapacityCase& c = GetParam();
    RecordingSink sink;
    RtpAudioParser parser(kPt, 8000);
    parser.owner = &sink;
    uint16_t sequence = 100;
    uint32_t timestamp = 1000;
    for (size_t size : c.frameSizes) SendFrame(parser, sequence, timestamp += 160, size);

    ASSERT_EQ(sink.frames.size(), c.frameSizes.size());
    for (size_t i = 0; i < c.frameSizes.size(); ++i) EXPECT_EQ(sink.frames[i]->Size(), c.frameSizes[i]) << i;
    EXPECT_GE(parser.FrameCapacity(), c.lastAtLeast);
    EXPECT_LE(parser.FrameCapacity(), c.lastAtMost);
}

std::vector<size_t> KeyThenSmall(size_t key, size_t small, int count) {
    std::vector<size_t> sizes{key};
    sizes.insert(sizes.end(), size_t(count), small);
    return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RtpParserBufferTest,
    ::testing::Values(CapacityCase{"AudioChunks", std::vector<size_t>(40, 160), RtpParser::kMinFrameCapacity,
                                   RtpParser::kMinFrameCapacity},
                      CapacityCase{"SteadyPictures", std::vector<size_t>(40, 5000), 5000, 8 * 1024},
                      // Right after a key frame the next one of its size still fits...
                      CapacityCase{"JustAfterKeyFrame", KeyThenSmall(200000, 5000, 1), 200000, 300000},
                      // ...and some forty small frames later the large buffer is forgotten.
                      CapacityCase{"LongAfterKeyFrame", KeyThenSmall(200000, 5000, 40), 5000, 8 * 1024},
                      // A frame near the frame cap: the capacity stops at the cap.
                      CapacityCase{"NearTheFrameCap", std::vector<size_t>(1, 7000000), 7000000,
                                   MediaFrame::kMaxPayloadBytes}),
    [](const ::testing::TestParamInfo<CapacityCase>& info) { return std::string(info.param.name); });

TEST(RtpParserBufferTest, SteadyFramesNeverGrowTheirBuffer) {
    RecordingSink sink;
    RtpAudioParser parser(kPt, 8000);
    parser.owner = &sink;
    parser.ExpectSsrc(0x1234);  // as announced: no packet held back for the source lock
    uint16_t sequence = 7;
    std::vector<size_t> startedWith;
    for (uint32_t k = 0; k < 30; ++k) {
        startedWith.push_back(parser.FrameCapacity());
        SendFrame(parser, sequence, 160 * (k + 1), 3000);
    }
    ASSERT_EQ(sink.frames.size(), startedWith.size());
    // Every frame fits the buffer it started with (a kept one may be larger, within its size
    // class), and that buffer shrinks towards the frames.
    for (size_t i = 0; i < sink.frames.size(); ++i) {
        EXPECT_GE(sink.frames[i]->Capacity(), startedWith[i]) << i;
        EXPECT_LT(sink.frames[i]->Capacity(), 2 * startedWith[i]) << i;
    }
    EXPECT_LT(sink.frames.back()->Capacity(), 2 * 3000u);
}

// A STAP-A whose first slice completes a frame begun by an earlier packet of the same time
// stamp: the second slice's frame starts within that packet and still gets its times.
TEST(RtpParserBufferTest, FrameBegunWithinAPacketIsStamped) {
    RecordingSink sink;
    RtpH264Parser parser(96, 90000, "", {});
    ManualClock clock;
    parser.SetClock(clock.Hook());
    parser.owner = &sink;
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
    const Bytes slice = {0x65, 0x88, 0x84, 0x00};
    Bytes stap = {0x78};
    for (int k = 0; k < 2; ++k) {
        stap.push_back(0);
        stap.push_back(uint8_t(slice.size()));
        stap.insert(stap.end(), slice.begin(), slice.end());
    }
    Feed(parser, MakeRtp({1, 3600, false, 96, 0x1234, sps}));
    clock.AdvanceMs(5);
    Feed(parser, MakeRtp({2, 3600, true, 96, 0x1234, stap}));

    ASSERT_EQ(sink.frames.size(), 2u);
    for (const auto& frame : sink.frames) {
        EXPECT_NE(Ns(frame->captureTime), 0);
        EXPECT_EQ(Ns(frame->timing->receive), Ns(clock.now));
    }
    EXPECT_EQ(Ns(sink.frames[1]->captureTime), Ns(clock.now));
}

}  // namespace
