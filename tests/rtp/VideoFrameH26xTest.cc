/*
 * Checks how VideoFrameH26x turns RTP payloads with H.264 NAL units into Annex B bytes. The table
 * gives one payload to a fresh frame per case; the plain tests after it send several payloads to
 * the same frame, where the outcome depends on what came before. Those cover SEI units, which are
 * stored apart from the payload, and the size caps, where a refused payload must leave the stored
 * bytes as they were.
 */
#include "rtp/VideoFrameH26x.h"

#include <gtest/gtest.h>

#include <vector>

#include "rtp/H26xAppendCase.h"

namespace {

using namespace h26x_append;

class VideoFrameH26xAppendTest : public testing::TestWithParam<AppendCase> {};

// The frame is built inside the test body, so a middle or end fragment in the table meets a frame
// that has seen no start. For slices such a fragment is still appended; for an SEI it is ignored.
TEST_P(VideoFrameH26xAppendTest, DepacketizesOnePayload) {
    VideoFrameH26x frame(65535);
    ExpectAppend(frame, GetParam());
}

// FU-A headers are rebuilt from two bytes: the top three bits of the indicator and the low five of
// the FU header. 0x7C 0x85 gives 0x60 | 0x05 = 0x65, and 0x5C 0x81 gives 0x40 | 0x01 = 0x41. FU-B
// (0x7D) has two more bytes of decoding order to skip before the data. Parameter sets get a
// four-byte start code, other units three. The case names become gtest test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, VideoFrameH26xAppendTest,
    testing::Values(
        AppendCase{"FuAStartOfIdr",
                   {0x7C, 0x85, 0xAA, 0xBB},
                   0,
                   {0, 0, 1, 0x65, 0xAA, 0xBB},
                   {.idr = true, .noNalUnits = false},
                   {}},
        AppendCase{"FuAMiddle", {0x7C, 0x05, 0xCC}, 0, {0xCC}, kNone, {}},
        AppendCase{"FuAEndAddsFiller", {0x7C, 0x45, 0xDD}, 2, Cat({0xDD}, kFiller), kNone, {}},
        AppendCase{"FuAStartAndEnd",
                   {0x7C, 0xC5, 0xEE},
                   2,
                   Cat({0, 0, 1, 0x65, 0xEE}, kFiller),
                   {.idr = true, .noNalUnits = false},
                   {}},
        // Only the two FU bytes: nothing to add, not even the start code.
        AppendCase{"FuAOnlyTwoBytes", {0x7C, 0x85}, 1, {}, kNone, {}},
        AppendCase{"FuAKeepsNriOfIndicator",
                   {0x5C, 0x81, 0x01},
                   0,
                   {0, 0, 1, 0x41, 0x01},
                   {.nonIdr = true, .noNalUnits = false, .keyFrame = false},
                   {}},
        AppendCase{"FuAStartOfSpsGetsLongStartCode",
                   {0x7C, 0x87, 0x42},
                   0,
                   {0, 0, 0, 1, 0x67, 0x42},
                   {.sps = true, .noNalUnits = false},
                   {}},
        AppendCase{"FuBStartSkipsDecodingOrder",
                   {0x7D, 0x85, 0x00, 0x01, 0xAA},
                   0,
                   {0, 0, 1, 0x65, 0xAA},
                   {.idr = true, .noNalUnits = false},
                   {}},
        AppendCase{"FuBWithoutData", {0x7D, 0x85, 0x00, 0x01}, 0, {}, kNone, {}},
        AppendCase{"FuBCutInDecodingOrder", {0x7D, 0x85, 0x00}, 0, {}, kNone, {}},
        // Only slices complete a frame, also when fragmented.
        AppendCase{"FuAEndOfSpsHoldsOpenWithoutFiller", {0x7C, 0x47, 0x33}, 3, {0x33}, kNone, {}},
        AppendCase{"FuAOfAnAggregateTypeIgnored", {0x7C, 0x98, 0x01}, 1, {}, kNone, {}},
        AppendCase{"FuAStartOfSeiGoesAside", {0x1C, 0x86, 0x05, 0x01}, 0, {}, kAccepted, {0, 0, 1, 0x06, 0x05, 0x01}},
        AppendCase{"FuARestOfAnSeiNeverBegunIgnored", {0x1C, 0x46, 0x05}, 1, {}, kNone, {}},
        AppendCase{"AccessUnitDelimiterHoldsOpenUnappended", {0x09, 0xF0}, 3, {}, kNone, {}},
        AppendCase{"LongerAccessUnitDelimiterToo", {0x09, 0xF0, 0x00}, 3, {}, kNone, {}},
        AppendCase{"EndOfSequenceJoinsTheNextSlice", {0x0A, 0x01, 0x02}, 3, {0, 0, 1, 0x0A, 0x01, 0x02}, kAccepted, {}},
        AppendCase{"FillerDataJoinsTheNextSlice",
                   {0x0C, 0xFF, 0xFF, 0x80},
                   3,
                   {0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80},
                   kAccepted,
                   {}},
        AppendCase{"SpsIsParameterSet",
                   {0x67, 0x42, 0x00, 0x1E},
                   3,
                   {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E},
                   {.sps = true, .noNalUnits = false},
                   {}},
        AppendCase{"PpsIsParameterSet",
                   {0x68, 0xCE, 0x38, 0x80},
                   3,
                   {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80},
                   {.pps = true, .noNalUnits = false},
                   {}},
        AppendCase{"NonIdrSliceClearsKeyFrame",
                   {0x41, 0x9A, 0x22},
                   2,
                   Cat({0, 0, 1, 0x41, 0x9A, 0x22}, kFiller),
                   {.nonIdr = true, .noNalUnits = false, .keyFrame = false},
                   {}},
        AppendCase{"IdrSlice",
                   {0x65, 0x88, 0x84},
                   2,
                   Cat({0, 0, 1, 0x65, 0x88, 0x84}, kFiller),
                   {.idr = true, .noNalUnits = false},
                   {}},
        AppendCase{"SeiKeptOutOfThePayload", {0x06, 0x05, 0x01}, 3, {}, kAccepted, {0, 0, 1, 0x06, 0x05, 0x01}},
        AppendCase{"DataPartitionAIsASlice",
                   {0x02, 0x9A, 0x22},
                   2,
                   Cat({0, 0, 1, 0x02, 0x9A, 0x22}, kFiller),
                   {.nonIdr = true, .noNalUnits = false, .keyFrame = false},
                   {}},
        // The parser opens STAP-A; given to the frame it is not taken.
        AppendCase{"StapALeftToTheParser",
                   {0x18, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1E, 0x00, 0x04, 0x68, 0xCE, 0x38, 0x80},
                   1,
                   {},
                   kNone,
                   {}},
        AppendCase{"StapBIgnored", {0x19, 0x00, 0x01, 0x00, 0x03, 0x65, 0x88, 0x84}, 1, {}, kNone, {}},
        AppendCase{"Mtap24Ignored", {0x1B, 0x00, 0x00, 0x00}, 1, {}, kNone, {}},
        AppendCase{"Type0Ignored", {0x00, 0x01, 0x02}, 1, {}, kNone, {}},
        AppendCase{"Type30Ignored", {0x1E, 0x01, 0x02}, 1, {}, kNone, {}},
        AppendCase{"Type31Ignored", {0x1F, 0x01, 0x02}, 1, {}, kNone, {}}, AppendCase{"Empty", {}, 1, {}, kNone, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoFrameH26xTest, SecondSeiReplacesTheFirst) {
    VideoFrameH26x frame(65535);
    const uint8_t first[] = {0x06, 0x05, 0x01};
    const uint8_t second[] = {0x06, 0x05, 0x02, 0x03};
    frame.Append(first, sizeof first);
    frame.Append(second, sizeof second);
    ASSERT_TRUE(frame.HasSei());
    // The length is passed because the text begins with a zero byte: built from the pointer alone,
    // the string would be empty. Three bytes of start code and the four of the second SEI make 7,
    // with nothing left of the first.
    EXPECT_EQ(*frame.sei, std::string("\x00\x00\x01\x06\x05\x02\x03", 7));
    // SEI bytes do not count towards the payload size.
    EXPECT_EQ(frame.Size(), 0u);
}

TEST(VideoFrameH26xTest, SeiInFragmentsIsKeptWholeAndHoldsTheFrameOpen) {
    VideoFrameH26x frame(65535);
    // The FU headers share type 6 and differ in their top bits: 0x86 starts the unit, 0x06
    // continues it, 0x46 ends it. The order matters, since a continuation is taken only once a
    // start has opened the SEI.
    const Bytes start = {0x1C, 0x86, 0x05, 0x10};
    const Bytes middle = {0x1C, 0x06, 0x11};
    const Bytes end = {0x1C, 0x46, 0x12, 0x80};
    EXPECT_EQ(frame.Append(start), AppendAccepted);
    EXPECT_EQ(frame.Append(middle), AppendAccepted);
    // The end of an SEI gives AppendHeldOpen and not AppendComplete, because the slices of the
    // picture are still to come.
    EXPECT_EQ(frame.Append(end), AppendHeldOpen);
    ASSERT_TRUE(frame.HasSei());
    // Start code (3), rebuilt header 0x06 (1) and data from the three fragments (2 + 1 + 2) make 9
    // bytes. The FU bytes themselves are not kept.
    EXPECT_EQ(*frame.sei, std::string("\x00\x00\x01\x06\x05\x10\x11\x12\x80", 9));
    EXPECT_EQ(frame.Size(), 0u);
}

TEST(VideoFrameH26xTest, SeiPastItsCapIsDropped) {
    VideoFrameH26x frame(65535);
    // Of these bytes, two are FU bytes that are dropped, while a start code of three and a header
    // of one are added: (cap - 2) - 2 + 4 = cap.
    Bytes start(VideoFrameH26x::kMaxSeiBytes - 2, 0x55);
    start[0] = 0x1C;
    start[1] = 0x86;  // with start code and header: exactly at the cap
    // Reaching the cap exactly is still allowed. Both checks are ASSERTs because the next step
    // proves nothing unless the SEI is full.
    ASSERT_EQ(frame.Append(start), AppendAccepted);
    ASSERT_EQ(frame.sei->size(), VideoFrameH26x::kMaxSeiBytes);
    const Bytes more = {0x1C, 0x46, 0x01};
    EXPECT_EQ(frame.Append(more), AppendIgnored);
    // One byte too many is refused as a whole, and what was stored before stays.
    EXPECT_EQ(frame.sei->size(), VideoFrameH26x::kMaxSeiBytes);
}

TEST(VideoFrameH26xTest, FragmentThatDoesNotFitAddsNothing) {
    // The constructor's 0 does not limit the payload: the frame still fills up to kMaxPayloadBytes
    // below.
    VideoFrameH26x frame(0);
    // The same sum as for the SEI: two FU bytes go, four bytes of start code and header come, so
    // the frame ends up exactly full.
    Bytes fragment(MediaFrame::kMaxPayloadBytes - 2, 0x33);
    fragment[0] = 0x7C;
    fragment[1] = 0x85;
    ASSERT_EQ(frame.Append(fragment), AppendAccepted);  // start code and header: exactly at the cap
    ASSERT_EQ(frame.Size(), MediaFrame::kMaxPayloadBytes);

    const uint8_t end[] = {0x7C, 0x45, 0x01};
    // Even a single data byte is too much now, so the end fragment neither adds anything nor
    // completes the frame.
    EXPECT_EQ(frame.Append(end, sizeof end), AppendIgnored);
    const uint8_t slice[] = {0x41, 0x9A, 0x22};
    EXPECT_EQ(frame.Append(slice, sizeof slice), AppendIgnored);
    // The flag must stay clear along with the bytes; otherwise the frame would claim a slice it
    // does not hold.
    EXPECT_FALSE(frame.hasNonIdrSlice);
    EXPECT_EQ(frame.Size(), MediaFrame::kMaxPayloadBytes);
}

}  // namespace
