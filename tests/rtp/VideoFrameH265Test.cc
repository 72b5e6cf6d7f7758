/*
 * Checks how VideoFrameH265 turns RTP payloads carrying H.265 NAL units into Annex B bytes. A
 * parameterized test gives one payload to a fresh frame and leaves the comparison to ExpectAppend,
 * so single units, fragments and ignored types are covered independently of each other. A separate
 * test appends one payload before a Clone and one after it, to check that the copy has the first
 * one's bytes and flag and still takes payloads as H.265.
 */
#include "rtp/VideoFrameH265.h"

#include <gtest/gtest.h>

#include <vector>

#include "rtp/H26xAppendCase.h"

namespace {

using namespace h26x_append;

// Holds no state: gtest runs every table entry as a test of its own, so no entry may count on
// bytes or flags left by another. A payload that needs an earlier one belongs in a plain TEST.
class VideoFrameH265AppendTest : public testing::TestWithParam<AppendCase> {};

// A case lists its name, the payload, the expected result, the bytes expected in the frame, the
// flags, and the SEI bytes kept apart from the payload. Results 0 to 3 stand for AppendAccepted,
// AppendIgnored, AppendComplete and AppendHeldOpen.
TEST_P(VideoFrameH265AppendTest, DepacketizesOnePayload) {
    VideoFrameH265 frame(65535);
    // Take FuStartOfIdr: FU header 0x93 has the start bit set, the end bit clear and type 19, so
    // the rebuilt unit begins with 19 << 1 = 0x26, then 0x01 from the payload header. Without the
    // end bit there is no filler and the result is 0.
    ExpectAppend(frame, GetParam());
}

// Shared by the cases for types 19, 20 and 21, so a CRA picture is flagged like an IDR one.
// keyFrame is not named here and keeps its default from Flags, while the cases with other slices
// set it to false.
const Flags kKey{.idr = true, .noNalUnits = false};

// NAL unit headers (type << 1, then layer id 0 and TID 1): 0x02 0x01 TRAIL_R, 0x26 0x01
// IDR_W_RADL, 0x28 0x01 IDR_N_LP, 0x2A 0x01 CRA, 0x40 0x01 VPS, 0x42 0x01 SPS, 0x44 0x01 PPS,
// 0x46 0x01 AUD, 0x4E 0x01 prefix SEI, 0x50 0x01 suffix SEI, 0x60 0x01 AP, 0x62 0x01 FU,
// 0x64 0x01 PACI.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoFrameH265AppendTest,
    testing::Values(
        AppendCase{
            "IdrWithRadl", {0x26, 0x01, 0xAF, 0xBB}, 2, Cat({0, 0, 1, 0x26, 0x01, 0xAF, 0xBB}, kFiller), kKey, {}},
        AppendCase{
            "IdrWithoutLeadingPictures", {0x28, 0x01, 0xAA}, 2, Cat({0, 0, 1, 0x28, 0x01, 0xAA}, kFiller), kKey, {}},
        AppendCase{"CleanRandomAccess", {0x2A, 0x01, 0xAC}, 2, Cat({0, 0, 1, 0x2A, 0x01, 0xAC}, kFiller), kKey, {}},
        AppendCase{"BrokenLinkIsNoKeyFrame",
                   {0x20, 0x01, 0xAC},
                   2,
                   Cat({0, 0, 1, 0x20, 0x01, 0xAC}, kFiller),
                   {.nonIdr = true, .noNalUnits = false, .keyFrame = false},
                   {}},
        AppendCase{"TrailingPicture",
                   {0x02, 0x01, 0xD0},
                   2,
                   Cat({0, 0, 1, 0x02, 0x01, 0xD0}, kFiller),
                   {.nonIdr = true, .noNalUnits = false, .keyFrame = false},
                   {}},
        AppendCase{"Vps",
                   {0x40, 0x01, 0x0C, 0x01},
                   3,
                   {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01},
                   {.vps = true, .noNalUnits = false},
                   {}},
        AppendCase{
            "Sps", {0x42, 0x01, 0x01}, 3, {0, 0, 0, 1, 0x42, 0x01, 0x01}, {.sps = true, .noNalUnits = false}, {}},
        AppendCase{
            "Pps", {0x44, 0x01, 0xC1}, 3, {0, 0, 0, 1, 0x44, 0x01, 0xC1}, {.pps = true, .noNalUnits = false}, {}},
        AppendCase{"DelimiterHoldsOpenUnappended", {0x46, 0x01, 0x50}, 3, {}, kNone, {}},
        AppendCase{"PrefixSeiKeptAside", {0x4E, 0x01, 0x05, 0x01}, 3, {}, kAccepted, {0, 0, 1, 0x4E, 0x01, 0x05, 0x01}},
        AppendCase{"SuffixSeiKeptAside", {0x50, 0x01, 0x05}, 3, {}, kAccepted, {0, 0, 1, 0x50, 0x01, 0x05}},
        AppendCase{"FillerDataJoinsTheNextSlice",
                   {0x4C, 0x01, 0xFF, 0x80},
                   3,
                   {0, 0, 1, 0x4C, 0x01, 0xFF, 0x80},
                   kAccepted,
                   {}},
        AppendCase{"FuStartOfIdr", {0x62, 0x01, 0x93, 0xAA, 0xBB}, 0, {0, 0, 1, 0x26, 0x01, 0xAA, 0xBB}, kKey, {}},
        AppendCase{"FuMiddle", {0x62, 0x01, 0x13, 0xCC}, 0, {0xCC}, kNone, {}},
        AppendCase{"FuEndAddsFiller", {0x62, 0x01, 0x53, 0xDD}, 2, Cat({0xDD}, kFiller), kNone, {}},
        AppendCase{"FuStartAndEnd",
                   {0x62, 0x01, 0xC1, 0xEE},
                   2,
                   Cat({0, 0, 1, 0x02, 0x01, 0xEE}, kFiller),
                   {.nonIdr = true, .noNalUnits = false, .keyFrame = false},
                   {}},
        // F and the layer id's high bit come from the payload header, the second byte whole.
        AppendCase{"FuKeepsLayerIdAndTid",
                   {0x63, 0x0A, 0x81, 0x01},
                   0,
                   {0, 0, 1, 0x03, 0x0A, 0x01},
                   {.nonIdr = true, .noNalUnits = false, .keyFrame = false},
                   {}},
        AppendCase{"FuStartOfSpsGetsLongStartCode",
                   {0x62, 0x01, 0xA1, 0x01},
                   0,
                   {0, 0, 0, 1, 0x42, 0x01, 0x01},
                   {.sps = true, .noNalUnits = false},
                   {}},
        AppendCase{"FuEndOfSpsHoldsOpenWithoutFiller", {0x62, 0x01, 0x61, 0x02}, 3, {0x02}, kNone, {}},
        AppendCase{"FuOfSeiGoesAside", {0x62, 0x01, 0xE7, 0x05}, 3, {}, kAccepted, {0, 0, 1, 0x4E, 0x01, 0x05}},
        AppendCase{"FuOnlyHeaders", {0x62, 0x01, 0x93}, 1, {}, kNone, {}},
        AppendCase{"FuOfAnAggregateTypeIgnored", {0x62, 0x01, 0xB0, 0x01}, 1, {}, kNone, {}},
        AppendCase{"AggregationLeftToTheParser", {0x60, 0x01, 0x00, 0x03, 0x42, 0x01, 0x01}, 1, {}, kNone, {}},
        AppendCase{"PaciIgnored", {0x64, 0x01, 0x26, 0x01, 0x00}, 1, {}, kNone, {}},
        AppendCase{"UnspecifiedTypeIgnored", {0x7E, 0x01, 0x00}, 1, {}, kNone, {}},
        AppendCase{"HeaderOnly", {0x02, 0x01}, 1, {}, kNone, {}}, AppendCase{"OneByte", {0x02}, 1, {}, kNone, {}},
        AppendCase{"Empty", {}, 1, {}, kNone, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoFrameH265Test, CloneKeepsTheCodecAndItsRules) {
    VideoFrameH265 frame(65535);
    const uint8_t vps[] = {0x40, 0x01, 0x0C};
    // The VPS goes in before the clone is made, so that there are bytes and a flag to carry over.
    frame.Append(vps, sizeof vps);
    auto copy = frame.Clone();
    // The cast succeeds only if Clone built the derived type. The result points into copy, which
    // must stay alive as long as h265 is used.
    auto* h265 = dynamic_cast<VideoFrameH265*>(copy.get());
    ASSERT_NE(h265, nullptr);
    EXPECT_EQ(h265->codec, H26xCodec::H265);
    EXPECT_TRUE(h265->hasVps);
    // Four bytes of start code (00 00 00 01) plus the three of the VPS.
    EXPECT_EQ(h265->Bytes().size(), 7u);
    const uint8_t slice[] = {0x02, 0x01, 0xD0};
    // 0x02 >> 1 is type 1, a trailing picture, and a whole slice completes the frame.
    EXPECT_EQ(h265->Append(slice, sizeof slice), AppendComplete);
}

}  // namespace
