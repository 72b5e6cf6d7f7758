#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rtp/RtpAudioParser.h"
#include "rtp/RtpFixtures.h"
#include "rtp/RtpJpegParser.h"

namespace {

using namespace rtp_test;

constexpr uint8_t kJpeg = 26;
constexpr uint32_t kSsrc = 0x11223344;
constexpr int64_t kNsPerFrame = 40'000'000;  // 25 frames a second
constexpr uint32_t kTicksPerFrame = 3600;    // at 90 kHz

/// A JPEG stream of one-packet frames on a clock the test sets to the nanosecond.
class ParserStatisticsTest : public testing::Test {
protected:
    void SetUp() override {
        // The source as a SETUP answer announces it: each packet is counted as it comes.
        parser.ExpectSsrc(kSsrc);
        parser.SetClock([this] { return now; });
        parser.owner = &sink;
        parser.Statistics()->origin = origin;
    }
    void At(int64_t ns) { now = timespec{time_t(origin.tv_sec + ns / 1'000'000'000), long(ns % 1'000'000'000)}; }
    void Send(uint16_t sequence, uint32_t timestamp, size_t payloadBytes = 2) {
        Feed(parser, MakeRtp({sequence, timestamp, true, kJpeg, kSsrc, Bytes(payloadBytes, 0xAB)}));
    }
    const StreamStatistics& Stats() { return *parser.Statistics(); }

    RtpJpegParser parser{kJpeg, 90000};
    RecordingSink sink;
    timespec origin{5000, 0};
    timespec now = origin;
};

TEST_F(ParserStatisticsTest, SequenceRangeAndBytesAcrossTheWrap) {
    // 65530 .. 65535, 0 .. 5 with 3 missing, 1 repeated and 2 late: 12 numbers.
    const std::vector<uint16_t> order = {65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 1, 4, 2, 5};
    for (uint16_t s : order) Send(s, 90000u + s, 10);
    EXPECT_EQ(Stats().firstSequence, 65530u);
    EXPECT_EQ(Stats().extendedHighestSequence, 65536u + 5u);
    EXPECT_EQ(Stats().packets, 11u);
    EXPECT_EQ(Stats().bytes, 11u * (12 + 10));  // RTP header and payload of each distinct packet
    EXPECT_EQ(Stats().lostPackets, 1u);         // 3
    EXPECT_EQ(Stats().latePackets, 1u);         // 2
    EXPECT_EQ(Stats().duplicatePackets, 1u);
    // The numbers the range covers are each either received or lost.
    EXPECT_EQ(Stats().extendedHighestSequence - Stats().firstSequence + 1, Stats().packets + Stats().lostPackets);
}

TEST_F(ParserStatisticsTest, AConfirmedRestartBeginsTheRangeAgain) {
    for (uint16_t s = 100; s < 110; ++s) Send(s, s * kTicksPerFrame);
    Send(20000, 5);
    Send(20001, 5 + kTicksPerFrame);
    EXPECT_EQ(Stats().sequenceRestarts, 1u);
    EXPECT_EQ(Stats().firstSequence, 20000u);
    EXPECT_EQ(Stats().extendedHighestSequence, 20001u);
    EXPECT_EQ(Stats().packets, 12u);
    EXPECT_EQ(Stats().bytes, 12u * 14);
    EXPECT_EQ(Stats().lostPackets, 0u);
}

TEST_F(ParserStatisticsTest, ARangeClearedByItsReaderStartsAtTheNextPacket) {
    Send(7, 0);
    *parser.Statistics() = StreamStatistics{};
    Send(8, kTicksPerFrame);
    Send(9, 2 * kTicksPerFrame);
    EXPECT_EQ(Stats().firstSequence, 8u);
    EXPECT_EQ(Stats().extendedHighestSequence, 9u);
    EXPECT_EQ(Stats().packets, 2u);
}

// Transit alternating 10 ms late and on time: each difference is 900 ticks, and the estimate
// approaches it by a sixteenth each packet (RFC 3550 6.4.1).
TEST_F(ParserStatisticsTest, JitterFollowsTheRfcEstimator) {
    constexpr int kPackets = 60;
    for (int i = 0; i < kPackets; ++i) {
        At(i * kNsPerFrame + (i % 2 == 1 ? 10'000'000 : 0));
        Send(uint16_t(i), uint32_t(i) * kTicksPerFrame);
    }
    const double expectedMs = 10.0 * (1.0 - std::pow(15.0 / 16.0, kPackets - 1));
    EXPECT_NEAR(Stats().jitterMs, expectedMs, 1e-4);
}

TEST_F(ParserStatisticsTest, SteadyStreamHasNoJitterAcrossANewPlay) {
    for (int i = 0; i < 20; ++i) {
        At(i * kNsPerFrame);
        Send(uint16_t(i), uint32_t(i) * kTicksPerFrame);
    }
    // A new PLAY: other numbers, another time base, and a pause of a second.
    parser.Reset();
    parser.ExpectSsrc(kSsrc);
    for (int i = 0; i < 20; ++i) {
        At((i + 45) * kNsPerFrame);
        Send(uint16_t(30000 + i), 123456789u + uint32_t(i) * kTicksPerFrame);
    }
    EXPECT_EQ(Stats().packets, 40u);
    EXPECT_NEAR(Stats().jitterMs, 0.0, 1e-6);
}

// A camera whose clock runs 100 ppm slow: each 40 ms of its time takes 40.004 ms of ours, so
// ADT grows by 4 us a frame, a slope of 4 / 40004 against arrival time.
TEST_F(ParserStatisticsTest, ClockDriftIsTheSlopeOfAdt) {
    constexpr int64_t kSlowNs = 40'004'000;
    const double expectedPpm = 4.0 / 40004.0 * 1e6;
    int frame = 0;
    auto play = [&](int frames, uint16_t firstSequence, uint32_t firstTimestamp, int64_t offsetNs) {
        for (int i = 0; i < frames; ++i, ++frame) {
            At(offsetNs + frame * kSlowNs);
            Send(uint16_t(firstSequence + i), firstTimestamp + uint32_t(i) * kTicksPerFrame);
        }
    };
    play(100, 1, 0, 0);  // 4 s: too short to tell
    EXPECT_FALSE(Stats().clockDriftKnown);
    play(100, 101, 100 * kTicksPerFrame, 0);
    EXPECT_TRUE(Stats().clockDriftKnown);
    EXPECT_NEAR(Stats().clockDriftPpm, expectedPpm, 0.01);

    // After a reconnection the time stamps start elsewhere and the stream two seconds later:
    // a new offset, the same slope.
    parser.Reset();
    play(150, 5000, 0xFFFF0000u, 2'000'000'000);  // wraps the 32-bit RTP clock on the way
    EXPECT_NEAR(Stats().clockDriftPpm, expectedPpm, 0.01);

    // The camera's timestamps jump back 1.2 s and later ahead 3 s within one sequence: each
    // jump is a new offset, not a clock thousands of ppm off.
    const uint32_t base = 0xFFFF0000u + 150 * kTicksPerFrame;
    play(50, 5150, base - 108000, 2'000'000'000);
    play(50, 5200, base - 108000 + 50 * kTicksPerFrame + 270000, 2'000'000'000);
    EXPECT_NEAR(Stats().clockDriftPpm, expectedPpm, 0.01);
}

TEST_F(ParserStatisticsTest, KeyFramesFirstFramesAndTheLongestGap) {
    At(300'000'000);
    Send(1, 0);
    At(340'000'000);
    Send(2, kTicksPerFrame);
    At(1'340'000'000);  // a second without frames
    Send(3, 2 * kTicksPerFrame);
    At(1'380'000'000);
    Send(4, 3 * kTicksPerFrame);
    EXPECT_EQ(Stats().frames, 4u);
    EXPECT_EQ(Stats().keyFrames, 4u);  // every JPEG image
    EXPECT_EQ(Stats().firstFrameUs, 300'000);
    EXPECT_EQ(Stats().firstKeyFrameUs, 300'000);
    EXPECT_EQ(Stats().largestFrameGapUs, 1'000'000);
}

TEST(RtpParserStatisticsTest, AudioHasNoKeyFrames) {
    RtpAudioParser parser(97, 8000);
    ManualClock clock;
    parser.SetClock(clock.Hook());
    parser.Statistics()->start = clock.now;
    for (uint16_t s = 0; s < 3; ++s) {
        clock.AdvanceMs(20);
        Feed(parser, MakeRtp({s, s * 160u, true, 97, kSsrc, {1}}));
    }
    EXPECT_EQ(parser.Statistics()->frames, 3u);
    EXPECT_EQ(parser.Statistics()->keyFrames, 0u);
    EXPECT_EQ(parser.Statistics()->firstKeyFrameUs, -1);
    // The first chunk arrived 20 ms after the start (held for the source lock, it still
    // counts from its arrival).
    EXPECT_EQ(parser.Statistics()->firstFrameUs, 20'000);
}

}  // namespace
