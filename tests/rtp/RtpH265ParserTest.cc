/*
 * Checks an H.265 parser, fed hand-built RTP packets, against frames written out byte by byte. A
 * fixture owns the parser, the sink and the running sequence number and time stamp, so successive
 * Play calls continue one stream, and Result collects what was handed on since the test began. The
 * parser is given VPS, SPS and PPS up front, so the first frame, and the first after a reset, must
 * start with them.
 */
#include "rtp/RtpH265Parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "rtp/RtpFixtures.h"
#include "rtp/VideoFrameH26x.h"

namespace {

using namespace rtp_test;

constexpr uint8_t kPt = 96;
// The NAL type is the first byte shifted right by one: 0x40 gives 32 for a VPS, 0x26 gives 19 for
// an IDR, 0x2A gives 21 for a CRA picture.
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01, 0xFF};
const Bytes kSps = {0x42, 0x01, 0x01, 0x01, 0x60};
const Bytes kPps = {0x44, 0x01, 0xC1, 0x72};
const Bytes kSei = {0x4E, 0x01, 0x05, 0x1A};
const Bytes kIdr = {0x26, 0x01, 0xAF, 0x1D};
const Bytes kTrail = {0x02, 0x01, 0xD0, 0x2A};
const Bytes kCra = {0x2A, 0x01, 0xAC, 0x3B};
const Bytes kFiller(8, 0);

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes Sets(std::initializer_list<Bytes> sets) {
    Bytes out;
    for (const Bytes& set : sets) out = Cat({out, {0, 0, 0, 1}, set});
    return out;
}
// Fits only slices that arrived complete; a frame cut off early ends without the filler.
Bytes Slice(const Bytes& nal) { return Cat({{0, 0, 1}, nal, kFiller}); }

// Aggregation packet: payload header of type 48, then each unit after its 16-bit size.
Bytes Ap(std::initializer_list<Bytes> units) {
    Bytes payload = {0x60, 0x01};
    for (const Bytes& unit : units) payload = Cat({payload, {uint8_t(unit.size() >> 8), uint8_t(unit.size())}, unit});
    return payload;
}

struct Outcome {
    std::vector<Bytes> frames;
    // Borrowed from the fixture's sink, which owns the frames, so valid only as long as those are
    // kept.
    std::vector<const VideoFrameH26x*> units;
    uint64_t malformed = 0;
};

class RtpH265ParserTest : public testing::Test {
protected:
    /// Each packet is (payload, marker); a new time stamp after every packet with the marker.
    void Play(const std::vector<std::pair<Bytes, bool>>& packets) {
        for (const auto& [payload, marker] : packets) {
            Feed(parser, MakeRtp({sequence++, timestamp, marker, kPt, 5, payload}));
            if (marker) timestamp += 3600;
        }
    }
    Outcome Result() {
        Outcome run{sink.Payloads(), {}, parser.MalformedAggregates()};
        for (const auto& frame : sink.frames) run.units.push_back(static_cast<const VideoFrameH26x*>(frame.get()));
        return run;
    }

    RtpH265Parser parser{kPt, 90000, {AsString(kVps), AsString(kSps), AsString(kPps)}};
    RecordingSink sink;
    uint16_t sequence = 40000;
    uint32_t timestamp = 1000;

    void SetUp() override {
        parser.owner = &sink;
        // As a SETUP answer announces it: a lone packet is not held for the source lock.
        parser.ExpectSsrc(5);
    }
};

TEST_F(RtpH265ParserTest, DescriptionParameterSetsLeadTheFirstFrameAfterEveryReset) {
    Play({{kIdr, true}, {kTrail, true}});
    parser.Reset();
    // A single packet follows, so the source is announced again to keep it from being held.
    parser.ExpectSsrc(5);
    EXPECT_TRUE(parser.InsertsParameterSets());
    Play({{kTrail, true}});
    const Bytes sdpSets = Sets({kVps, kSps, kPps});
    // The third frame is no key picture and still gets the sets: being first after the reset is
    // what counts.
    EXPECT_EQ(Result().frames,
              (std::vector<Bytes>{Cat({sdpSets, Slice(kIdr)}), Slice(kTrail), Cat({sdpSets, Slice(kTrail)})}));
    EXPECT_FALSE(parser.InsertsParameterSets());
    parser.Restart();
    EXPECT_TRUE(parser.InsertsParameterSets());
}

TEST_F(RtpH265ParserTest, KeyFramesAreIdrAndCraPictures) {
    Play({{kIdr, true}, {kTrail, true}, {kCra, true}, {kTrail, true}, {{0x28, 0x01, 0xAA}, true}});
    const Outcome run = Result();
    ASSERT_EQ(run.units.size(), 5u);
    // The fifth packet starts with 0x28, type 20, which is an IDR type too.
    const bool key[] = {true, false, true, false, true};
    for (size_t f = 0; f < run.units.size(); ++f) {
        EXPECT_EQ(run.units[f]->hasIdr, key[f]) << "frame " << f;
        EXPECT_EQ(run.units[f]->keyFrame, key[f]) << "frame " << f;
        EXPECT_EQ(run.units[f]->codec, H26xCodec::H265);
    }
    // No packet carried any sets, so these flags come from the inserted description sets.
    EXPECT_TRUE(run.units[0]->hasVps && run.units[0]->hasSps && run.units[0]->hasPps);
    EXPECT_EQ(parser.Statistics()->keyFrames, 3u);
}

TEST_F(RtpH265ParserTest, FragmentedPictureIsOneFrame) {
    // FU payload header 0x62 0x01 (type 49), then S/E and the type of the unit (19: IDR).
    Play(
        {{{0x62, 0x01, 0x93, 0xAF, 0x01}, false}, {{0x62, 0x01, 0x13, 0x02}, false}, {{0x62, 0x01, 0x53, 0x03}, true}});
    const Outcome run = Result();
    ASSERT_EQ(run.frames.size(), 1u);
    // Type 19 shifted left by one gives 0x26 back, and 0x01 comes from the FU payload header; the
    // FU headers themselves leave no bytes.
    EXPECT_EQ(run.frames[0], Cat({Sets({kVps, kSps, kPps}), {0, 0, 1, 0x26, 0x01, 0xAF, 0x01, 0x02, 0x03}, kFiller}));
    EXPECT_TRUE(run.units[0]->hasIdr);
}

struct AggregateCase {
    const char* name;
    std::vector<std::pair<Bytes, bool>> packets;
    std::vector<Bytes> frames;  // after the description's parameter sets, which lead the first
    uint64_t malformed;
};

void PrintTo(const AggregateCase& c, std::ostream* os) { *os << c.name; }

class RtpH265ParserAggregateTest : public RtpH265ParserTest, public testing::WithParamInterface<AggregateCase> {};

TEST_P(RtpH265ParserAggregateTest, EachAggregatedUnitCountsAsAPacketOfItsOwn) {
    const AggregateCase& c = GetParam();
    Play(c.packets);
    std::vector<Bytes> expected = c.frames;
    // Needs a non-empty list, so each case has to expect at least one frame.
    expected.front() = Cat({Sets({kVps, kSps, kPps}), expected.front()});
    const Outcome run = Result();
    EXPECT_EQ(run.frames, expected);
    EXPECT_EQ(run.malformed, c.malformed);
}

// In-band sets follow the description's and do not replace them: the whole frame is 26 + 26 bytes
// of sets and a 15-byte slice, 67 in all.
const Bytes kInBandKey = Cat({Sets({kVps, kSps, kPps}), Slice(kIdr)});

// 0x01 0x00 announces 256 bytes with two left; a payload header or a size cut to one byte is
// malformed as well. In the last case Play moves the time stamp by 3600 after each marked packet,
// so the sets and the IDR carry different times and must still join.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpH265ParserAggregateTest,
    testing::Values(
        AggregateCase{
            "ParameterSetsAloneJoinTheNextSlice", {{Ap({kVps, kSps, kPps}), true}, {kIdr, true}}, {kInBandKey}, 0},
        AggregateCase{"ParameterSetsAndIdrAreOneFrame", {{Ap({kVps, kSps, kPps, kSei, kIdr}), true}}, {kInBandKey}, 0},
        AggregateCase{"TwoSlicesAreTwoFrames", {{Ap({kIdr, kTrail}), true}}, {Slice(kIdr), Slice(kTrail)}, 0},
        AggregateCase{"SizePastTheEndDropsTheRest",
                      {{Cat({Ap({kVps, kSps, kPps}), {0x01, 0x00, 0x26, 0x01}}), true}, {kIdr, true}},
                      {kInBandKey},
                      1},
        AggregateCase{"HeaderCutShort", {{{0x60}, false}, {kIdr, true}}, {Slice(kIdr)}, 1},
        AggregateCase{"HalfAHeader", {{{0x60, 0x01, 0x00}, false}, {kIdr, true}}, {Slice(kIdr)}, 1},
        // PACI is not opened; its marker still ends the frame under construction.
        AggregateCase{"PaciIgnored",
                      {{{0x62, 0x01, 0x93, 0x01}, false}, {{0x64, 0x01, 0x26, 0x01, 0x00}, true}},
                      {{0, 0, 1, 0x26, 0x01, 0x01}},
                      0},
        AggregateCase{
            "MarkerOnParameterSetsAndSei",
            {{kVps, true}, {kSps, true}, {kPps, true}, {kSei, true}, {{0x46, 0x01, 0x50}, true}, {kIdr, true}},
            {kInBandKey},
            0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
