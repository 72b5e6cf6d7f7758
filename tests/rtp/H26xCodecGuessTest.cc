/*
 * Checks how the codec of an RTP stream is told from payload headers alone. A table of
 * hand-written payloads pins the two static header checks, each payload being tried against both
 * codecs. Streams from real encoders, split into NAL units and packetized in several ways, then go
 * packet by packet into a guess object. A last, hand-counted sequence pins the voting: who leads,
 * when the lead decides, and that the decision stays. A guess object carries its tally from call
 * to call, so each stream starts with a fresh one.
 */
#include "rtp/H26xCodecGuess.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "rtp/EncodedStream.h"
#include "rtp/H26xPacketizer.h"
#include "rtp/RtpFixtures.h"

namespace {

using namespace rtp_test;

// The two expectations are independent, since a payload may fit one codec, both or neither. For
// example 0x67 0x42 has 7 in its low five bits, an H.264 SPS; read as an H.265 header the same
// bytes give layer 40, where the ordinary streams in the table use layer 0.
struct FitCase {
    const char* name;
    Bytes payload;
    bool h264;
    bool h265;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of FitCase;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class H26xFitTest : public testing::TestWithParam<FitCase> {};

TEST_P(H26xFitTest, ChecksTheHeadersOfEachCodec) {
    EXPECT_EQ(H26xCodecGuess::FitsH264(GetParam().payload), GetParam().h264);
    EXPECT_EQ(H26xCodecGuess::FitsH265(GetParam().payload), GetParam().h265);
}

// What cameras send first of either codec, and the headers that pass for both or neither.
INSTANTIATE_TEST_SUITE_P(
    Payloads, H26xFitTest,
    testing::Values(
        FitCase{"H264Sps", {0x67, 0x42, 0xC0, 0x1E}, true, false},
        FitCase{"H264Pps", {0x68, 0xCE, 0x3C, 0x80}, true, false},
        FitCase{"H264IdrSlice", {0x65, 0x88, 0x84}, true, false},
        FitCase{"H264PredictedSlice", {0x41, 0x9A, 0x22}, true, false},
        FitCase{"H264UnreferencedSlice", {0x01, 0x9A, 0x22}, true, false},
        FitCase{"H264FuAStartOfIdr", {0x7C, 0x85, 0x88, 0x84}, true, false},
        FitCase{"H264FuAMiddle", {0x5C, 0x01, 0x9A}, true, false},
        FitCase{"H264StapASpsPps",
                {0x78, 0x00, 0x04, 0x67, 0x42, 0xC0, 0x1E, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80},
                true,
                false},
        FitCase{"H264Delimiter", {0x09, 0xF0}, true, false}, FitCase{"H265Vps", {0x40, 0x01, 0x0C, 0x01}, false, true},
        FitCase{"H265Sps", {0x42, 0x01, 0x01, 0x01}, false, true},
        FitCase{"H265Pps", {0x44, 0x01, 0xC1, 0x72}, false, true},
        FitCase{"H265IdrWithRadl", {0x26, 0x01, 0xAF}, false, true},
        FitCase{"H265Cra", {0x2A, 0x01, 0xAF}, false, true}, FitCase{"H265Trailing", {0x02, 0x01, 0xD0}, false, true},
        FitCase{"H265FuStartOfIdr", {0x62, 0x01, 0x93, 0xAF}, false, true},
        FitCase{"H265ApVpsSps",
                {0x60, 0x01, 0x00, 0x04, 0x40, 0x01, 0x0C, 0x01, 0x00, 0x04, 0x42, 0x01, 0x01, 0x01},
                false,
                true},
        FitCase{"H265PrefixSei", {0x4E, 0x01, 0x05}, false, true},
        // An SEI of H.264 reads as an H.265 slice of temporal layer 5; an H.265 IDR without
        // leading pictures as an H.264 PPS: such packets vote for neither.
        FitCase{"H264SeiPassesForBoth", {0x06, 0x05, 0x10}, true, true},
        FitCase{"H265IdrNoLeadingPassesForBoth", {0x28, 0x01, 0xAF}, true, true},
        // Broken or out of the ordinary: neither.
        FitCase{"ForbiddenBit", {0xE5, 0x88, 0x84}, false, false}, FitCase{"HeaderOnly", {0x65}, false, false},
        FitCase{"Empty", {}, false, false}, FitCase{"H264IdrWithoutReference", {0x05, 0x88, 0x84}, false, false},
        FitCase{"H264FuAStartAndEnd", {0x7C, 0xC5, 0x88}, false, false},
        FitCase{"H264StapARunningPastItsEnd", {0x78, 0x00, 0x09, 0x67, 0x42}, false, false},
        FitCase{"H265LayerOne", {0x02, 0x09, 0xD0}, false, false},
        FitCase{"H265TemporalIdZero", {0x02, 0x00, 0xD0}, false, false},
        FitCase{"H265SpsAboveLayerZero", {0x42, 0x02, 0x01}, false, false},
        FitCase{"H265ReservedType", {0x16, 0x01, 0xD0}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The codec is both the encoder's input and the answer expected from the guess.
struct StreamCase {
    const char* name;
    H26xCodec codec;
    Packetization packetization;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class H26xGuessStreamTest : public testing::TestWithParam<StreamCase> {};

// Real encoders' streams, however packetized, are told within a few packets.
TEST_P(H26xGuessStreamTest, DecidesTheStreamsCodecEarly) {
    const StreamCase& c = GetParam();
    const auto units = EncodeAccessUnits(c.codec, 6, 160, 120);
    // A missing encoder gives an empty list, so the test fails here with the codec's name instead
    // of later with an undecided guess.
    ASSERT_EQ(units.size(), 6u) << "no encoder for " << Name(c.codec);
    H26xCodecGuess guess;
    // Every payload of all six pictures is offered, also those that come after the decision; a
    // later packet must not upset it.
    for (const auto& unit : units)
        for (const Bytes& payload : Packetize(c.codec, SplitNalUnits(unit), c.packetization)) guess.Offer(payload);
    ASSERT_TRUE(guess.Decided().has_value());
    EXPECT_EQ(*guess.Decided(), c.codec);
    // Offered stops counting once the codec is decided, as the last test shows, so this bounds the
    // packets the decision took, not the length of the stream.
    EXPECT_LE(guess.Offered(), 2 * H26xCodecGuess::kLead);
}

// The payload limit and the aggregate flag choose which headers the guess sees: whole units,
// aggregates of small units, or fragments. At a limit of 100 a fragment carries up to 98 bytes of
// an H.264 unit after its two header bytes, and 97 of an H.265 unit after three.
INSTANTIATE_TEST_SUITE_P(Ways, H26xGuessStreamTest,
                         testing::Values(StreamCase{"H264SingleUnits", H26xCodec::H264, {1400, false}},
                                         StreamCase{"H264Aggregated", H26xCodec::H264, {400, true}},
                                         StreamCase{"H264SmallFragments", H26xCodec::H264, {100, false}},
                                         StreamCase{"H265SingleUnits", H26xCodec::H265, {1400, false}},
                                         StreamCase{"H265Aggregated", H26xCodec::H265, {400, true}},
                                         StreamCase{"H265SmallFragments", H26xCodec::H265, {100, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(H26xCodecGuessTest, TheLeadDecidesAndAmbiguousPacketsDoNotCount) {
    const Bytes h264 = {0x41, 0x9A, 0x22};
    const Bytes h265 = {0x02, 0x01, 0xD0};
    const Bytes both = {0x06, 0x05, 0x10};
    H26xCodecGuess guess;
    EXPECT_EQ(guess.Leader(), std::nullopt);
    // Ambiguous packets leave the vote at 0 to 0, however many come, but they still add to
    // Offered.
    for (int i = 0; i < 10; ++i) guess.Offer(both);
    EXPECT_EQ(guess.Leader(), std::nullopt);
    guess.Offer(h265);
    guess.Offer(h264);
    guess.Offer(h264);
    // At 2 against 1 there is a leader but no decision; the two answers are separate.
    EXPECT_EQ(guess.Leader(), H26xCodec::H264);
    EXPECT_EQ(guess.Decided(), std::nullopt);
    guess.Offer(h264);
    EXPECT_EQ(guess.Decided(), std::nullopt);  // 3 against 1
    guess.Offer(h264);
    // 4 against 1 is a lead of three, the first that decides; the lead of two just before did not.
    EXPECT_EQ(guess.Decided(), H26xCodec::H264);
    // Decided for good.
    for (int i = 0; i < 10; ++i) guess.Offer(h265);
    EXPECT_EQ(guess.Decided(), H26xCodec::H264);
    // Ten ambiguous packets, one H.265 and four H.264 make 15. The ten offered after the decision
    // are not counted; had they voted, H.265 would be ahead by 11 to 4.
    EXPECT_EQ(guess.Offered(), 15);
}

}  // namespace
