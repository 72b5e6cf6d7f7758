/*
 * Feeds an H.264 parser hand-built RTP packets and checks the frames, flags and counters that come
 * out. One group of tests plays a synthetic stream clean and then disturbed, with the clean run as
 * the reference; the others send a few short payloads and spell out the expected bytes. Each test
 * sets a recording sink as the parser's owner before the first packet. Expected frames have
 * four-byte start codes before parameter sets, three-byte ones before slices, and eight zero bytes
 * after a slice that arrived complete.
 */
#include "rtp/RtpH264Parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "rtp/RtpFixtures.h"
#include "rtp/VideoFrameH26x.h"

namespace {

using namespace rtp_test;

constexpr uint8_t kPt = 96;
// Two bytes shorter than the in-band SPS of MakeStream, so a frame shows which of the two it
// carries.
const Bytes kSdpSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
const Bytes kSdpPps = {0x68, 0xCE, 0x3C, 0x80};

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

RtpH264Parser MakeParser() { return RtpH264Parser(kPt, 90000, AsString(kSdpSps), {AsString(kSdpPps)}); }

struct StreamPacket {
    Bytes bytes;
    int frame;  // index of the access unit it belongs to
};

// The fixture stream is synthesised here, shaped like what the test camera sends for a
// 640x480 H.264 stream: SPS and PPS as single NAL unit packets before an IDR slice, then
// non-IDR slices, every slice cut into FU-A fragments of 1400 bytes with the marker on the
// last one, one SEI before the second slice, a 90 kHz clock at 25 frames per second, and
// sequence numbers that cross the wrap at 65535.
std::vector<StreamPacket> MakeStream(int frames = 6) {
    constexpr size_t kFragment = 1400;
    std::vector<StreamPacket> stream;
    // Access unit 0 takes six packets, 65530 to 65535, so the wrap falls exactly between it and
    // access unit 1, which starts at 0.
    uint16_t sequence = 65530;
    auto add = [&](int frame, bool marker, Bytes payload) {
        uint32_t timestamp = 90000u + uint32_t(frame) * 3600u;
        stream.push_back({MakeRtp({sequence++, timestamp, marker, kPt, 0xCAFE, std::move(payload)}), frame});
    };
    for (int f = 0; f < frames; ++f) {
        bool idr = f == 0;
        if (idr) {
            add(f, false, {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0});
            add(f, false, {0x68, 0xCE, 0x3C, 0x80, 0x01});
        }
        if (f == 1) add(f, false, {0x06, 0x05, 0x02, 0xAB, 0xCD});
        int fragments = idr ? 4 : 3;
        uint8_t type = idr ? 5 : 1;
        for (int k = 0; k < fragments; ++k) {
            // 0x80 marks the first fragment and 0x40 the last: an IDR slice goes out as 0x85,
            // 0x05, 0x05, 0x45.
            uint8_t header = type | (k == 0 ? 0x80 : 0) | (k == fragments - 1 ? 0x40 : 0);
            // FU-A is type 28, so this byte is 0x7C. Its upper bits 0x60 and the type in the next
            // byte rebuild the NAL header, 0x65 or 0x61.
            Bytes payload = {uint8_t(0x60 | 28), header};
            // The start value shifts with frame and fragment, so a swapped or foreign fragment
            // changes the bytes of the frame. Access unit 1, k = 2 starts at 31 + 14 = 45.
            for (size_t i = 0; i < kFragment; ++i) payload.push_back(uint8_t(f * 31 + k * 7 + i));
            add(f, k == fragments - 1, std::move(payload));
        }
    }
    return stream;
}

/// Index of the k-th packet of access unit `frame`.
size_t At(const std::vector<StreamPacket>& stream, int frame, int k) {
    for (size_t i = 0; i < stream.size(); ++i) {
        // The && keeps k from counting down on packets of other access units. For (2, 1), index 10
        // lowers k to 0 and index 11 is returned.
        if (stream[i].frame == frame && k-- == 0) return i;
    }
    throw std::out_of_range("no such packet");
}

struct Outcome {
    std::vector<Bytes> frames;
    std::vector<bool> idr;
    StreamStatistics stats;
    std::vector<int> events;
};

// Each call has its own parser and sink, so two runs share no state. Frames and counters are
// copied out because both objects end with the call.
Outcome Play(const std::vector<StreamPacket>& stream) {
    auto parser = MakeParser();
    RecordingSink sink;
    parser.owner = &sink;
    for (const auto& p : stream) Feed(parser, p.bytes);
    Outcome run{sink.Payloads(), {}, *parser.Statistics(), sink.events};
    for (const auto& f : sink.frames) run.idr.push_back(static_cast<VideoFrameH26x&>(*f).hasIdr);
    return run;
}

TEST(RtpH264ParserTest, InOrderStreamGivesOneFramePerSlice) {
    auto stream = MakeStream();
    Outcome run = Play(stream);
    ASSERT_EQ(run.frames.size(), 6u);
    EXPECT_EQ(run.stats.packets, stream.size());
    EXPECT_EQ(run.stats.lostPackets, 0u);
    EXPECT_EQ(run.stats.brokenFrames, 0u);
    EXPECT_EQ(run.idr, (std::vector<bool>{true, false, false, false, false, false}));

    // SDP parameter sets, in-band ones, then the rebuilt IDR header and 4 x 1400 bytes, filler.
    Bytes prefix = Cat({{0, 0, 0, 1},
                        kSdpSps,
                        {0, 0, 0, 1},
                        kSdpPps,
                        {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0},
                        {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0x01},
                        {0, 0, 1, 0x65}});
    const Bytes& key = run.frames[0];
    // 41 bytes of prefix, 5600 of slice data and 8 of filler make 5649. ASSERT, because the
    // comparisons below would run past a shorter frame.
    ASSERT_EQ(key.size(), prefix.size() + 4 * 1400 + 8);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), key.begin()));
    EXPECT_EQ(Bytes(key.end() - 8, key.end()), Bytes(8, 0));
    // The second frame opens with its slice: the SDP sets are not repeated, and the SEI sent
    // before it does not lead the payload.
    EXPECT_EQ(Bytes(run.frames[1].begin(), run.frames[1].begin() + 4), (Bytes{0, 0, 1, 0x61}));
}

// Metamorphic cases: the same packets disturbed the way a network disturbs them.
struct DisturbanceCase {
    const char* name;
    std::function<void(std::vector<StreamPacket>&)> disturb;
    int lostFrame;  // access unit that must not come out, or -1
    uint64_t lostPackets;
    uint64_t brokenFrames;
    // Change in the packets counter against the clean run. Duplicates are counted apart and leave
    // it at 0; a dropped packet gives -1.
    int extraPackets;
};

class RtpH264ParserDisturbanceTest : public testing::TestWithParam<DisturbanceCase> {};

TEST_P(RtpH264ParserDisturbanceTest, FramesAndCountersAsExpected) {
    const DisturbanceCase& c = GetParam();
    auto stream = MakeStream();
    Outcome reference = Play(stream);
    auto disturbed = stream;
    c.disturb(disturbed);
    Outcome run = Play(disturbed);

    // A disturbance may cost its own access unit but must leave the neighbours byte for byte the
    // same.
    std::vector<Bytes> expected;
    for (size_t f = 0; f < reference.frames.size(); ++f) {
        if (int(f) != c.lostFrame) expected.push_back(reference.frames[f]);
    }
    EXPECT_EQ(run.frames, expected);
    EXPECT_EQ(run.stats.lostPackets, c.lostPackets);
    EXPECT_EQ(run.stats.brokenFrames, c.brokenFrames);
    EXPECT_EQ(run.stats.frames, expected.size());
    // For -1 the conversion to unsigned wraps, and the sum still comes out right: 22 - 1 = 21.
    EXPECT_EQ(run.stats.packets, stream.size() + c.extraPackets);
    EXPECT_EQ(run.stats.packets + run.stats.duplicatePackets, disturbed.size());
    EXPECT_EQ(run.events.size(), c.brokenFrames);
}

// Fragments are not expected to be put back in order: swapping two breaks access unit 3, yet
// nothing counts as lost, since both arrive. Dropping one costs access unit 4 and one lost packet.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpH264ParserDisturbanceTest,
    testing::Values(DisturbanceCase{"SwappedPair", [](auto& s) { std::swap(s[At(s, 3, 0)], s[At(s, 3, 1)]); }, 3, 0, 1,
                                    0},
                    DisturbanceCase{"Duplicate",
                                    [](auto& s) {
                                        size_t i = At(s, 2, 1);
                                        s.insert(s.begin() + i + 1, s[i]);
                                    },
                                    -1, 0, 0, 0},
                    DisturbanceCase{"LateDuplicate",
                                    [](auto& s) {
                                        auto copy = s[At(s, 2, 1)];
                                        // The old packet lands between the first two fragments of
                                        // access unit 3, where taking it for new data would spoil
                                        // an open frame.
                                        s.insert(s.begin() + At(s, 3, 1), copy);
                                    },
                                    -1, 0, 0, 0},
                    DisturbanceCase{"Dropped", [](auto& s) { s.erase(s.begin() + At(s, 4, 1)); }, 4, 1, 1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Access unit 0 with its in-band sets is never fed, so the sets seen here come from the SDP. Reset
// arms their insertion, the next frame uses it up, and Restart arms it again.
TEST(RtpH264ParserTest, ParameterSetsFromTheSdpAfterEveryReset) {
    auto parser = MakeParser();
    RecordingSink sink;
    parser.owner = &sink;
    auto stream = MakeStream(3);
    for (const auto& p : stream) {
        if (p.frame == 1) Feed(parser, p.bytes);
    }
    parser.Reset();
    EXPECT_TRUE(parser.InsertsParameterSets());
    for (const auto& p : stream) {
        if (p.frame == 2) Feed(parser, p.bytes);
    }
    ASSERT_EQ(sink.frames.size(), 2u);
    Bytes sets = Cat({{0, 0, 0, 1}, kSdpSps, {0, 0, 0, 1}, kSdpPps, {0, 0, 1, 0x61}});
    for (const auto& frame : sink.Payloads()) {
        ASSERT_GT(frame.size(), sets.size());
        EXPECT_EQ(Bytes(frame.begin(), frame.begin() + sets.size()), sets);
    }
    EXPECT_FALSE(parser.InsertsParameterSets());
    parser.Restart();
    EXPECT_TRUE(parser.InsertsParameterSets());
}

TEST(RtpH264ParserTest, WithoutSpropNothingIsInserted) {
    RtpH264Parser parser(kPt, 90000, "", {});
    RecordingSink sink;
    parser.owner = &sink;
    // Only one packet follows, and a lone packet of an unannounced source would be held. The
    // number has to match the SSRC given to MakeRtp.
    parser.ExpectSsrc(1);
    Feed(parser, MakeRtp({1, 3600, true, kPt, 1, {0x41, 0x9A, 0x22}}));
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.Payloads()[0], Cat({{0, 0, 1, 0x41, 0x9A, 0x22}, Bytes(8, 0)}));
}

TEST(RtpH264ParserTest, ParameterSetWithMarkerJoinsTheNextSlice) {
    RtpH264Parser parser(kPt, 90000, "", {});
    RecordingSink sink;
    parser.owner = &sink;
    Feed(parser, MakeRtp({1, 3600, true, kPt, 1, {0x67, 0x42, 0x00}}));
    EXPECT_TRUE(sink.frames.empty());
    // No marker here: a slice in a single NAL unit packet completes the frame by itself, while the
    // marker on the SPS ended nothing.
    Feed(parser, MakeRtp({2, 3600, false, kPt, 1, {0x65, 0x88, 0x84}}));
    ASSERT_EQ(sink.frames.size(), 1u);
    auto& frame = static_cast<VideoFrameH26x&>(*sink.frames[0]);
    EXPECT_TRUE(frame.hasSps);
    EXPECT_TRUE(frame.hasIdr);
    EXPECT_EQ(FrameBytes(frame), Cat({{0, 0, 0, 1, 0x67, 0x42, 0x00}, {0, 0, 1, 0x65, 0x88, 0x84}, Bytes(8, 0)}));
}

TEST(RtpH264ParserTest, MarkerOnAnIgnoredPacketStillCompletes) {
    RtpH264Parser parser(kPt, 90000, "", {});
    RecordingSink sink;
    parser.owner = &sink;
    // 0x85 opens a fragmented IDR slice whose end fragment never comes, so only the next packet's
    // marker can close the frame.
    Feed(parser, MakeRtp({1, 3600, false, kPt, 1, {0x7C, 0x85, 0x01}}));
    Feed(parser, MakeRtp({2, 3600, true, kPt, 1, {0x19, 0x00, 0x01, 0x00, 0x02, 0x09, 0xF0}}));  // STAP-B
    ASSERT_EQ(sink.frames.size(), 1u);
    // The STAP-B adds no bytes, and a frame closed this way lacks the eight zero bytes.
    EXPECT_EQ(sink.Payloads()[0], (Bytes{0, 0, 1, 0x65, 0x01}));
}

// STAP-A: a 1-byte header (type 24), then each NAL unit after its 16-bit size.
Bytes StapA(std::initializer_list<Bytes> units) {
    Bytes payload = {0x78};
    for (const Bytes& unit : units) {
        // High byte first: a five-byte SPS follows 0x00 0x05. StapA({kSps, kPps}) is 1 + 7 + 6 =
        // 14 bytes.
        payload.push_back(uint8_t(unit.size() >> 8));
        payload.push_back(uint8_t(unit.size()));
        payload.insert(payload.end(), unit.begin(), unit.end());
    }
    return payload;
}

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xD9};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kSei = {0x06, 0x05, 0x02, 0xAB, 0xCD};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0x41, 0x9A, 0x22};
// Has to stay below the constants it joins, because objects at namespace scope are initialised in
// the order of their definitions.
const Bytes kFrameWithSets = Cat({{0, 0, 0, 1}, kSps, {0, 0, 0, 1}, kPps, {0, 0, 1}, kIdr, Bytes(8, 0)});

struct AggregateCase {
    const char* name;
    std::vector<std::pair<Bytes, bool>> packets;  // payload, marker
    std::vector<Bytes> frames;
    uint64_t malformed;
};

void PrintTo(const AggregateCase& c, std::ostream* os) { *os << c.name; }

class RtpH264ParserAggregateTest : public testing::TestWithParam<AggregateCase> {};

TEST_P(RtpH264ParserAggregateTest, EachAggregatedUnitCountsAsAPacketOfItsOwn) {
    const AggregateCase& c = GetParam();
    RtpH264Parser parser(kPt, 90000, "", {});
    RecordingSink sink;
    parser.owner = &sink;
    parser.ExpectSsrc(1);  // as announced: a lone packet is not held for the source lock
    uint16_t sequence = 1;
    // All packets of a case share one time stamp, so a change of time cannot be what separates the
    // frames.
    for (const auto& [payload, marker] : c.packets) Feed(parser, MakeRtp({sequence++, 3600, marker, kPt, 1, payload}));
    EXPECT_EQ(sink.Payloads(), c.frames);
    EXPECT_EQ(parser.Statistics()->frames, c.frames.size());
    EXPECT_EQ(parser.MalformedAggregates(), c.malformed);
    for (const auto& frame : sink.frames) EXPECT_GT(frame->Size(), 0u) << "no empty frame is handed on";
}

// 0x00 0x40 announces 64 bytes with two left, 0x00 0x09 nine with one left, and a lone 0x00 is
// half a size. Each counts as one malformed aggregate, and the IDR after it still comes out. A
// bare header with no units is not malformed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpH264ParserAggregateTest,
    testing::Values(
        AggregateCase{
            "ParameterSetsAloneJoinTheNextSlice", {{StapA({kSps, kPps}), false}, {kIdr, true}}, {kFrameWithSets}, 0},
        AggregateCase{
            "ParameterSetsAloneWithMarkerToo", {{StapA({kSps, kPps}), true}, {kIdr, true}}, {kFrameWithSets}, 0},
        AggregateCase{"ParameterSetsAndIdrAreOneFrame", {{StapA({kSps, kPps, kIdr}), true}}, {kFrameWithSets}, 0},
        AggregateCase{"SeiGoesAsideNotIntoThePayload", {{StapA({kSps, kPps, kSei, kIdr}), true}}, {kFrameWithSets}, 0},
        AggregateCase{"TwoSlicesAreTwoFrames",
                      {{StapA({kIdr, kSlice}), true}},
                      {Cat({{0, 0, 1}, kIdr, Bytes(8, 0)}), Cat({{0, 0, 1}, kSlice, Bytes(8, 0)})},
                      0},
        // The size runs past the packet: the units before it stand, the rest is dropped.
        AggregateCase{"SizePastTheEndDropsTheRest",
                      {{Cat({StapA({kSps, kPps}), {0x00, 0x40, 0x65, 0x88}}), false}, {kIdr, true}},
                      {kFrameWithSets},
                      1},
        AggregateCase{
            "HalfASizeAtTheEnd", {{Cat({StapA({kSps, kPps}), {0x00}}), false}, {kIdr, true}}, {kFrameWithSets}, 1},
        AggregateCase{"NothingButABadSize",
                      {{{0x78, 0x00, 0x09, 0x67}, false}, {kIdr, true}},
                      {Cat({{0, 0, 1}, kIdr, Bytes(8, 0)})},
                      1},
        AggregateCase{"EmptyAggregate", {{{0x78}, false}, {kIdr, true}}, {Cat({{0, 0, 1}, kIdr, Bytes(8, 0)})}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Some firmware sets the marker bit on SPS, PPS, SEI and delimiter packets. Pictures are
// counted once whatever it does: the same stream with and without those markers gives the
// same frames.
TEST(RtpH264ParserTest, MarkerOnNonSlicePacketsChangesNothing) {
    auto play = [](bool markNonSlices) {
        RtpH264Parser parser(kPt, 90000, "", {});
        RecordingSink sink;
        parser.owner = &sink;
        uint16_t sequence = 100;
        for (uint32_t picture = 0; picture < 4; ++picture) {
            const uint32_t timestamp = 3600 * (picture + 1);
            auto send = [&](Bytes payload, bool marker) {
                Feed(parser, MakeRtp({sequence++, timestamp, marker, kPt, 1, std::move(payload)}));
            };
            send({0x09, 0xF0}, markNonSlices);  // access unit delimiter
            // Even pictures are IDR and get their sets twice, as single packets and again in a
            // STAP-A.
            if (picture % 2 == 0) {
                send(kSps, markNonSlices);
                send(kPps, markNonSlices);
                send(StapA({kSps, kPps}), markNonSlices);
            }
            send(kSei, markNonSlices);
            const uint8_t type = picture % 2 == 0 ? 5 : 1;
            // The picture number is a data byte, so frames of the same type still differ.
            send({0x7C, uint8_t(0x80 | type), uint8_t(picture)}, false);
            send({0x7C, uint8_t(0x40 | type), 0xEE}, true);
        }
        // EXPECT, not ASSERT: a failing ASSERT returns without a value, and this lambda has to
        // return one.
        EXPECT_EQ(parser.Statistics()->frames, 4u);
        return sink.Payloads();
    };
    const std::vector<Bytes> plain = play(false);
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(play(true), plain);
    const Bytes sets = Cat({{0, 0, 0, 1}, kSps, {0, 0, 0, 1}, kPps});
    // Both copies of the sets are kept: 17 + 17 bytes, then six for the slice and eight zeros.
    EXPECT_EQ(plain[0], Cat({sets, sets, {0, 0, 1, 0x65, 0x00, 0xEE}, Bytes(8, 0)}));
    EXPECT_EQ(plain[1], Cat({{0, 0, 1, 0x61, 0x01, 0xEE}, Bytes(8, 0)}));
}

}  // namespace
