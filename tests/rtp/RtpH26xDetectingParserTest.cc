#include "rtp/RtpH26xDetectingParser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "rtp/EncodedStream.h"
#include "rtp/H26xPacketizer.h"
#include "rtp/RtpFixtures.h"
#include "rtp/RtpH264Parser.h"
#include "rtp/RtpH265Parser.h"
#include "rtp/VideoFrameH26x.h"

namespace {

using namespace rtp_test;

constexpr uint8_t kPt = 96;

// Short stand-ins for the description's sets: only their headers matter here.
const std::string kH264Sps("\x67\x42\xC0\x1E", 4);
const std::string kH265Vps("\x40\x01\x0C\x01", 4);

std::vector<Bytes> PacketsOf(H26xCodec codec, const Packetization& how, uint16_t firstSequence = 100) {
    std::vector<Bytes> packets;
    const auto units = EncodeAccessUnits(codec, 8, 160, 120);
    uint16_t sequence = firstSequence;
    for (size_t i = 0; i < units.size(); ++i) {
        const std::vector<Bytes> payloads = Packetize(codec, SplitNalUnits(units[i]), how);
        for (size_t k = 0; k < payloads.size(); ++k)
            packets.push_back(MakeRtp({sequence++, uint32_t(3600 * i), k + 1 == payloads.size(), kPt, 7, payloads[k]}));
    }
    return packets;
}

struct Outcome {
    std::vector<Bytes> frames;
    std::vector<H26xCodec> codecs;
    StreamStatistics stats;
};

Outcome Play(RtpParser& parser, const std::vector<Bytes>& packets) {
    RecordingSink sink;
    parser.owner = &sink;
    for (const Bytes& packet : packets) Feed(parser, packet);
    Outcome run{sink.Payloads(), {}, *parser.Statistics()};
    for (const auto& frame : sink.frames) run.codecs.push_back(static_cast<const VideoFrameH26x&>(*frame).codec);
    return run;
}

struct WayCase {
    const char* name;
    H26xCodec codec;
    Packetization packetization;
    bool swapEarlyPair;  // the second and third packets swapped, while they are held
};

void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

class RtpH26xDetectingParserTest : public testing::TestWithParam<WayCase> {};

// The same packets give the same frames and counters as the parser of the right codec, the
// packets held before the decision included.
TEST_P(RtpH26xDetectingParserTest, MakesWhatTheCodecsOwnParserMakes) {
    const WayCase& c = GetParam();
    std::vector<Bytes> packets = PacketsOf(c.codec, c.packetization);
    ASSERT_GT(packets.size(), 8u) << "no encoder for " << Name(c.codec);
    if (c.swapEarlyPair) std::swap(packets[1], packets[2]);

    std::unique_ptr<RtpParser> own;
    if (c.codec == H26xCodec::H265) {
        own = std::make_unique<RtpH265Parser>(kPt, 90000, std::vector<std::string>{kH265Vps});
    } else {
        own = std::make_unique<RtpH264Parser>(kPt, 90000, kH264Sps, std::vector<std::string>{});
    }
    RtpH26xDetectingParser detecting(kPt, 90000, {kH264Sps}, {kH265Vps});
    const Outcome expected = Play(*own, packets);
    const Outcome run = Play(detecting, packets);

    EXPECT_EQ(detecting.Codec(), c.codec);
    EXPECT_EQ(detecting.HeldPackets(), 0u);
    ASSERT_EQ(run.frames.size(), expected.frames.size());
    EXPECT_TRUE(run.frames == expected.frames);
    EXPECT_EQ(run.codecs, expected.codecs);
    EXPECT_EQ(run.stats.packets, packets.size());
    EXPECT_EQ(run.stats.packets, expected.stats.packets);
    EXPECT_EQ(run.stats.lostPackets, expected.stats.lostPackets);
    EXPECT_EQ(run.stats.latePackets, expected.stats.latePackets);
    EXPECT_EQ(run.stats.frames, expected.stats.frames);
    EXPECT_EQ(run.stats.brokenFrames, expected.stats.brokenFrames);
    EXPECT_EQ(run.stats.bytes, expected.stats.bytes);
}

INSTANTIATE_TEST_SUITE_P(Ways, RtpH26xDetectingParserTest,
                         testing::Values(WayCase{"H264SingleUnits", H26xCodec::H264, {1400, false}, false},
                                         WayCase{"H264AggregatedSwapped", H26xCodec::H264, {400, true}, true},
                                         WayCase{"H264SmallFragmentsSwapped", H26xCodec::H264, {100, false}, true},
                                         WayCase{"H265SingleUnits", H26xCodec::H265, {1400, false}, false},
                                         WayCase{"H265AggregatedSwapped", H26xCodec::H265, {400, true}, true},
                                         WayCase{"H265SmallFragmentsSwapped", H26xCodec::H265, {100, false}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Payloads that fit both codecs (or neither) are held up to the cap, then go through as the
// fallback codec; every one of them is counted once.
TEST(RtpH26xDetectingParserCapTest, PayloadsThatNeverTellEndInTheFallback) {
    RtpH26xDetectingParser parser(kPt, 90000, {}, {}, H26xCodec::H265);
    RecordingSink sink;
    parser.owner = &sink;
    const Bytes telling = {0x28, 0x01, 0xAF};  // an H.265 IDR, or an H.264 PPS
    for (uint16_t i = 0; size_t(i) + 1 < RtpH26xDetectingParser::kMaxHeldPackets; ++i)
        Feed(parser, MakeRtp({i, 0, false, kPt, 7, telling}));
    EXPECT_EQ(parser.Codec(), std::nullopt);
    EXPECT_EQ(parser.Statistics()->packets, 0u);
    EXPECT_EQ(parser.HeldPackets(), RtpH26xDetectingParser::kMaxHeldPackets - 1);
    Feed(parser, MakeRtp({uint16_t(RtpH26xDetectingParser::kMaxHeldPackets - 1), 0, true, kPt, 7, telling}));
    EXPECT_EQ(parser.Codec(), H26xCodec::H265);
    EXPECT_EQ(parser.HeldPackets(), 0u);
    EXPECT_EQ(parser.Statistics()->packets, RtpH26xDetectingParser::kMaxHeldPackets);
    EXPECT_EQ(parser.Statistics()->lostPackets, 0u);
    ASSERT_FALSE(sink.frames.empty());
    EXPECT_EQ(static_cast<const VideoFrameH26x&>(*sink.frames.front()).codec, H26xCodec::H265);
}

// A new PLAY while undecided: what was held belongs to the stream before and is not counted;
// the votes stay, and the packets after decide.
TEST(RtpH26xDetectingParserResetTest, HeldPacketsOfTheStreamBeforeAreForgotten) {
    RtpH26xDetectingParser parser(kPt, 90000, {kH264Sps}, {kH265Vps});
    RecordingSink sink;
    parser.owner = &sink;
    Feed(parser, MakeRtp({1, 0, false, kPt, 7, {0x41, 0x9A, 0x22}}));
    Feed(parser, MakeRtp({2, 0, true, kPt, 7, {0x41, 0x9A, 0x23}}));
    EXPECT_EQ(parser.HeldPackets(), 2u);
    parser.Reset();
    EXPECT_EQ(parser.HeldPackets(), 0u);
    parser.ExpectSsrc(7);  // the new SETUP answer names the source
    Feed(parser, MakeRtp({500, 9000, true, kPt, 7, {0x65, 0x88, 0x84}}));
    EXPECT_EQ(parser.Codec(), H26xCodec::H264);
    EXPECT_EQ(parser.Statistics()->packets, 1u);
    ASSERT_EQ(sink.frames.size(), 1u);
    // The decided codec's sets go before the first frame.
    EXPECT_EQ(FrameBytes(*sink.frames[0]),
              (Bytes{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Packets of other payload types are no part of the media: they are neither held nor voted on.
TEST(RtpH26xDetectingParserOtherTypeTest, OtherPayloadTypesAreIgnored) {
    RtpH26xDetectingParser parser(kPt, 90000, {}, {});
    for (uint16_t i = 0; i < 5; ++i) Feed(parser, MakeRtp({i, 0, false, 0, 7, {0x41, 0x9A, 0x22}}));
    EXPECT_EQ(parser.HeldPackets(), 0u);
    EXPECT_EQ(parser.Codec(), std::nullopt);
    EXPECT_EQ(parser.Statistics()->packets, 0u);
}

}  // namespace
