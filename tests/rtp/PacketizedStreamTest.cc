// Real H.264 and H.265 access units (libavcodec's encoders) sent through a packetizer written
// from the RFCs, in the ways cameras packetize: one NAL unit per packet, aggregates (parameter
// sets alone, or with the key slice when the packet size allows), fragments. Every way gives
// one frame per picture holding the encoder's NAL units, and the frames decode.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "analysis/VideoDecoder.h"
#include "rtp/DecodedFrame.h"
#include "rtp/EncodedStream.h"
#include "rtp/H26xPacketizer.h"
#include "rtp/RtpFixtures.h"
#include "rtp/RtpH264Parser.h"
#include "rtp/RtpH265Parser.h"
#include "rtp/VideoFrameH26x.h"

// libx265 keeps some of each encoder's filter buffers after the encoder is closed; the leak
// checker of sanitizer builds is told so, nothing else is hidden from it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using namespace rtp_test;

constexpr uint8_t kPt = 96;
constexpr int kPictures = 10;

struct Way {
    const char* name;
    H26xCodec codec;
    Packetization packetization;
};

void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

std::unique_ptr<RtpParser> MakeParser(H26xCodec codec) {
    if (codec == H26xCodec::H265) return std::make_unique<RtpH265Parser>(kPt, 90000, std::vector<std::string>{});
    return std::make_unique<RtpH264Parser>(kPt, 90000, "", std::vector<std::string>{});
}

enum class Kind { Slice, ParameterSet, Aside, Other };

// From the NAL unit type tables of H.264 (7-1) and H.265 (7-1).
Kind KindOf(H26xCodec codec, const Bytes& nal) {
    if (codec == H26xCodec::H265) {
        const int type = (nal[0] >> 1) & 0x3F;
        if (type <= 31) return Kind::Slice;
        if (type >= 32 && type <= 34) return Kind::ParameterSet;
        if (type == 35 || type == 39 || type == 40) return Kind::Aside;  // delimiter, SEI
        return Kind::Other;
    }
    const int type = nal[0] & 0x1F;
    if (type >= 1 && type <= 5) return Kind::Slice;
    if (type == 7 || type == 8) return Kind::ParameterSet;
    if (type == 6 || type == 9) return Kind::Aside;
    return Kind::Other;
}

/// The Annex B frame the depacketizer should make of one access unit.
Bytes ExpectedFrame(H26xCodec codec, const std::vector<Bytes>& nals) {
    Bytes frame;
    for (const Bytes& nal : nals) {
        const Kind kind = KindOf(codec, nal);
        if (kind == Kind::Aside) continue;
        if (kind == Kind::ParameterSet) frame.push_back(0);
        frame.insert(frame.end(), {0, 0, 1});
        frame.insert(frame.end(), nal.begin(), nal.end());
        if (kind == Kind::Slice) frame.insert(frame.end(), 8, 0);
    }
    return frame;
}

/// Empty when equal; else where the bytes first differ (the frames are too long to print).
std::string FirstDifference(const Bytes& got, const Bytes& want) {
    if (got == want) return "";
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at " +
           std::to_string(at);
}

class PacketizedStreamTest : public testing::TestWithParam<Way> {};

TEST_P(PacketizedStreamTest, OneDecodableFramePerPictureWithTheEncodersUnits) {
    const Way& way = GetParam();
    const auto accessUnits = EncodeAccessUnits(way.codec, kPictures, 160, 120);
    ASSERT_EQ(accessUnits.size(), size_t(kPictures)) << "no encoder for " << Name(way.codec);

    auto parser = MakeParser(way.codec);
    RecordingSink sink;
    parser->owner = &sink;
    std::vector<Bytes> expected;
    size_t packets = 0;
    bool aggregated = false;
    uint16_t sequence = 65000;
    for (size_t i = 0; i < accessUnits.size(); ++i) {
        const std::vector<Bytes> nals = SplitNalUnits(accessUnits[i]);
        expected.push_back(ExpectedFrame(way.codec, nals));
        const std::vector<Bytes> payloads = Packetize(way.codec, nals, way.packetization);
        for (size_t k = 0; k < payloads.size(); ++k) {
            const bool last = k + 1 == payloads.size();
            Feed(*parser, MakeRtp({sequence++, uint32_t(3600 * i), last, kPt, 7, payloads[k]}));
            const uint8_t header = payloads[k][0];
            aggregated = aggregated || (way.codec == H26xCodec::H265 ? (header >> 1) == 48 : (header & 0x1F) == 24);
        }
        packets += payloads.size();
    }
    EXPECT_EQ(aggregated, way.packetization.aggregate) << "the way was not taken";
    ASSERT_EQ(sink.frames.size(), expected.size());
    for (size_t f = 0; f < expected.size(); ++f)
        EXPECT_EQ(FirstDifference(FrameBytes(*sink.frames[f]), expected[f]), "") << "frame " << f;
    EXPECT_EQ(parser->Statistics()->frames, size_t(kPictures));
    EXPECT_EQ(parser->Statistics()->packets, packets);
    const auto& first = static_cast<const VideoFrameH26x&>(*sink.frames.front());
    EXPECT_TRUE(first.hasIdr && first.hasSps && first.hasPps);
    EXPECT_EQ(first.hasVps, way.codec == H26xCodec::H265);
    EXPECT_EQ(first.codec, way.codec);

    VideoDecoder decoder(way.codec);
    ASSERT_TRUE(decoder.Ready());
    int pictures = 0;
    for (const auto& frame : sink.frames) {
        DecodeResult result = decoder.Decode(*frame);
        EXPECT_FALSE(result.rejected);
        pictures += result.picture != nullptr;
    }
    // Frame threads hold back the first few pictures.
    EXPECT_GE(pictures, kPictures / 2);
}

INSTANTIATE_TEST_SUITE_P(Ways, PacketizedStreamTest,
                         testing::Values(Way{"H264SingleUnitsAndFragments", H26xCodec::H264, {1400, false}},
                                         Way{"H264SetsAggregatedKeySliceFragmented", H26xCodec::H264, {400, true}},
                                         Way{"H264EverythingAggregated", H26xCodec::H264, {60000, true}},
                                         Way{"H264SmallFragments", H26xCodec::H264, {100, false}},
                                         Way{"H265SingleUnitsAndFragments", H26xCodec::H265, {1400, false}},
                                         Way{"H265SetsAggregatedKeySliceFragmented", H26xCodec::H265, {400, true}},
                                         Way{"H265EverythingAggregated", H26xCodec::H265, {60000, true}},
                                         Way{"H265SmallFragments", H26xCodec::H265, {100, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
