// Servers that put the parameter sets only in the session description (VLC, an npm relay) and
// send RTP before their PLAY answer: the first frame, the only one that used to carry the
// description's sets, reaches a filter that is not running yet and is dropped. The key frames
// after it must still bring the sets to the size reader and the decoder.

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
#include "rtp/SpsPictureSize.h"
#include "rtp/VideoFrameH26x.h"

namespace {

using namespace rtp_test;

constexpr uint8_t kPt = 96;
constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kGroupLength = 4;  // pictures per group, the first one a key picture

bool IsParameterSet(H26xCodec codec, const Bytes& nal) {
    if (codec == H26xCodec::H265) {
        const int type = (nal[0] >> 1) & 0x3F;
        return type >= 32 && type <= 34;
    }
    const int type = nal[0] & 0x1F;
    return type == 7 || type == 8;
}

std::unique_ptr<RtpParser> MakeParser(H26xCodec codec, std::vector<std::string> sets) {
    if (codec == H26xCodec::H265) return std::make_unique<RtpH265Parser>(kPt, 90000, std::move(sets));
    if (sets.empty()) return std::make_unique<RtpH264Parser>(kPt, 90000, "", std::vector<std::string>{});
    std::string first = sets.front();
    sets.erase(sets.begin());
    return std::make_unique<RtpH264Parser>(kPt, 90000, std::move(first), std::move(sets));
}

/// The input filter before PLAY is answered: the first frame goes nowhere.
class FirstFrameLostSink : public RecordingSink {
public:
    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override {
        if (dropped++ > 0) RecordingSink::SubmitFrame(std::move(frame));
    }
    int dropped = 0;
};

class DescribedParameterSetsTest : public testing::TestWithParam<H26xCodec> {};

TEST_P(DescribedParameterSetsTest, KeyFramesAfterALostFirstFrameBringThem) {
    const H26xCodec codec = GetParam();
    // Two groups of pictures; the encoder's parameter sets go into the description only.
    std::vector<std::vector<Bytes>> pictures;
    std::vector<std::string> described;
    for (int group = 0; group < 2; ++group) {
        const auto units = EncodeAccessUnits(codec, kGroupLength, kWidth, kHeight);
        ASSERT_EQ(units.size(), size_t(kGroupLength)) << "no encoder for " << Name(codec);
        for (const auto& unit : units) {
            std::vector<Bytes> nals;
            for (Bytes& nal : SplitNalUnits(unit)) {
                if (!IsParameterSet(codec, nal)) {
                    nals.push_back(std::move(nal));
                } else if (group == 0) {
                    described.emplace_back(nal.begin(), nal.end());
                }
            }
            pictures.push_back(std::move(nals));
        }
    }
    ASSERT_EQ(described.size(), codec == H26xCodec::H265 ? 3u : 2u);

    auto parser = MakeParser(codec, described);
    FirstFrameLostSink sink;
    parser->owner = &sink;
    uint16_t sequence = 100;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const std::vector<Bytes> payloads = Packetize(codec, pictures[i], Packetization{1400, false});
        for (size_t k = 0; k < payloads.size(); ++k)
            Feed(*parser, MakeRtp({sequence++, uint32_t(3600 * i), k + 1 == payloads.size(), kPt, 7, payloads[k]}));
    }
    ASSERT_EQ(sink.frames.size(), pictures.size() - 1);

    // The second group's key frame, as the job sees it: the size is known from it.
    const size_t key = kGroupLength - 1;
    const auto& keyFrame = static_cast<const VideoFrameH26x&>(*sink.frames[key]);
    ASSERT_TRUE(keyFrame.IsKeyPicture());
    EXPECT_TRUE(keyFrame.hasSps && keyFrame.hasPps);
    EXPECT_EQ(keyFrame.hasVps, codec == H26xCodec::H265);
    EXPECT_EQ(AccessUnitPictureSize(codec, keyFrame.Bytes()), (PictureSize{kWidth, kHeight}));
    // Predicted frames carry none: they need none.
    for (size_t f = key + 1; f < sink.frames.size(); ++f)
        EXPECT_FALSE(static_cast<const VideoFrameH26x&>(*sink.frames[f]).hasSps) << "frame " << f;

    // From the key frame on, as the job decodes: nothing rejected, a picture per frame.
    VideoDecoder decoder(codec);
    ASSERT_TRUE(decoder.Ready());
    int decoded = 0;
    for (size_t f = key; f < sink.frames.size(); ++f) {
        DecodeResult result = decoder.Decode(*sink.frames[f]);
        EXPECT_FALSE(result.rejected) << "frame " << f;
        decoded += result.picture != nullptr;
    }
    EXPECT_EQ(decoded, kGroupLength);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DescribedParameterSetsTest, testing::Values(H26xCodec::H264, H26xCodec::H265),
                         [](const auto& info) { return std::string(Name(info.param)); });

// Which described sets a key slice gets, by what its access unit brought itself. Sets are
// short stand-ins: the frame looks at their headers only. A slice completes a frame; the
// further slices of a picture (same time stamp) get nothing, since a decoder takes a
// parameter set between two slices of one picture for a change of sets.
struct SupplyCase {
    const char* name;
    H26xCodec codec;
    std::vector<Bytes> payloads;  // one picture, the last payload with the marker
    Bytes expected;               // the bytes of the frames made of it
};

const Bytes kSps264 = {0x67, 0x42, 0x00, 0x1E};
const Bytes kPps264 = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kVps265 = {0x40, 0x01, 0x0C, 0x01};
const Bytes kSps265 = {0x42, 0x01, 0x01, 0x01};
const Bytes kPps265 = {0x44, 0x01, 0xC1, 0x72};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Long(const Bytes& nal) { return Cat({{0, 0, 0, 1}, nal}); }
Bytes Short(const Bytes& nal) { return Cat({{0, 0, 1}, nal}); }
const Bytes kFiller(8, 0);

void PrintTo(const SupplyCase& c, std::ostream* os) { *os << c.name; }

class ParameterSetSupplyTest : public testing::TestWithParam<SupplyCase> {};

TEST_P(ParameterSetSupplyTest, OnlyTheMissingKindsBeforeTheKeySlice) {
    const SupplyCase& c = GetParam();
    std::vector<std::string> sets;
    for (const Bytes& set : c.codec == H26xCodec::H265 ? std::vector<Bytes>{kVps265, kSps265, kPps265}
                                                       : std::vector<Bytes>{kSps264, kPps264})
        sets.emplace_back(set.begin(), set.end());
    auto parser = MakeParser(c.codec, sets);
    RecordingSink sink;
    parser->owner = &sink;
    // A first frame takes the sets the parser puts before the first frame after PLAY.
    const Bytes firstSlice = c.codec == H26xCodec::H265 ? Bytes{0x02, 0x01, 0xAA} : Bytes{0x41, 0x9A, 0xAA};
    Feed(*parser, MakeRtp({1, 0, true, kPt, 7, firstSlice}));
    uint16_t sequence = 2;
    for (size_t k = 0; k < c.payloads.size(); ++k)
        Feed(*parser, MakeRtp({sequence++, 3600, k + 1 == c.payloads.size(), kPt, 7, c.payloads[k]}));
    ASSERT_GE(sink.frames.size(), 2u);
    Bytes after;
    for (size_t f = 1; f < sink.frames.size(); ++f) {
        const Bytes bytes = FrameBytes(*sink.frames[f]);
        after.insert(after.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(after, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Units, ParameterSetSupplyTest,
    testing::Values(
        SupplyCase{"H264BareIdr",
                   H26xCodec::H264,
                   {{0x65, 0x88, 0x84}},
                   Cat({Long(kSps264), Long(kPps264), Short({0x65, 0x88, 0x84}), kFiller})},
        SupplyCase{
            "H264IdrWithItsOwnSets",
            H26xCodec::H264,
            {{0x67, 0x64, 0x00, 0x28}, {0x68, 0xEE, 0x3C, 0xB0}, {0x65, 0x88, 0x84}},
            Cat({Long({0x67, 0x64, 0x00, 0x28}), Long({0x68, 0xEE, 0x3C, 0xB0}), Short({0x65, 0x88, 0x84}), kFiller})},
        SupplyCase{"H264IdrWithItsOwnSpsOnly",
                   H26xCodec::H264,
                   {{0x67, 0x64, 0x00, 0x28}, {0x65, 0x88, 0x84}},
                   Cat({Long({0x67, 0x64, 0x00, 0x28}), Long(kPps264), Short({0x65, 0x88, 0x84}), kFiller})},
        // Fragments: the sets go before the first one only; the second slice of the picture
        // gets none.
        SupplyCase{"H264FragmentedIdrTwoSlices",
                   H26xCodec::H264,
                   {{0x7C, 0x85, 0x88}, {0x7C, 0x45, 0x84}, {0x65, 0x88, 0x85}},
                   Cat({Long(kSps264), Long(kPps264), Short({0x65, 0x88, 0x84}), kFiller, Short({0x65, 0x88, 0x85}),
                        kFiller})},
        SupplyCase{
            "H264PredictedGetsNone", H26xCodec::H264, {{0x41, 0x9A, 0x22}}, Cat({Short({0x41, 0x9A, 0x22}), kFiller})},
        SupplyCase{"H265BareIdr",
                   H26xCodec::H265,
                   {{0x26, 0x01, 0xAF}},
                   Cat({Long(kVps265), Long(kSps265), Long(kPps265), Short({0x26, 0x01, 0xAF}), kFiller})},
        SupplyCase{
            "H265CraWithItsOwnVps",
            H26xCodec::H265,
            {{0x40, 0x01, 0x0C, 0x02}, {0x2A, 0x01, 0xAF}},
            Cat({Long({0x40, 0x01, 0x0C, 0x02}), Long(kSps265), Long(kPps265), Short({0x2A, 0x01, 0xAF}), kFiller})},
        SupplyCase{"H265FragmentedIdr",
                   H26xCodec::H265,
                   {{0x62, 0x01, 0x93, 0xAF}, {0x62, 0x01, 0x53, 0xB0}},
                   Cat({Long(kVps265), Long(kSps265), Long(kPps265), Short({0x26, 0x01, 0xAF, 0xB0}), kFiller})},
        SupplyCase{
            "H265TrailingGetsNone", H26xCodec::H265, {{0x02, 0x01, 0xAF}}, Cat({Short({0x02, 0x01, 0xAF}), kFiller})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParameterSetSupplyTest, WithoutDescribedSetsAKeyFrameStaysAsItCame) {
    auto parser = MakeParser(H26xCodec::H264, {});
    RecordingSink sink;
    parser->owner = &sink;
    parser->ExpectSsrc(7);
    Feed(*parser, MakeRtp({1, 0, true, kPt, 7, {0x65, 0x88, 0x84}}));
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(FrameBytes(*sink.frames[0]), Cat({Short({0x65, 0x88, 0x84}), kFiller}));
}

}  // namespace
