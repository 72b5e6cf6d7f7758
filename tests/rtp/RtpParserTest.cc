#include "rtp/RtpParser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "media/ControlCode.h"
#include "rtp/RtpAudioParser.h"
#include "rtp/RtpFixtures.h"
#include "rtp/RtpJpegParser.h"
#include "rtp/RtpPayloadTable.h"
#include "support/FakeSession.h"

namespace {

using namespace rtp_test;

static_assert(RtpParser::kBrokenFrameEvent == Value(ControlCode::EmptyFrame));

constexpr uint8_t kPt = 97;
constexpr uint32_t kSsrc = 0x11223344;

struct In {
    uint16_t sequence;
    uint32_t timestamp;
    bool marker = false;
    uint32_t ssrc = kSsrc;
};

struct PathCase {
    const char* name;
    std::vector<In> packets;
    std::vector<std::vector<uint16_t>> frames;  // the sequence numbers whose payloads each frame holds
    uint64_t lost;
    uint64_t broken;
    uint64_t packetsCounted;  // distinct numbers of the stream: no repeats, no strays
    uint64_t late = 0;
    uint64_t duplicates = 0;
    uint64_t strays = 0;
    uint64_t restarts = 0;
};

// Each payload is the low byte of its sequence number, so a frame shows which packets it took.
Bytes PayloadOf(uint16_t sequence) { return {uint8_t(sequence), uint8_t(sequence >> 8)}; }

class RtpParserPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(RtpParserPathTest, FramesAndCounters) {
    const PathCase& c = GetParam();
    RtpAudioParser parser(kPt, 8000);
    RecordingSink sink;
    parser.owner = &sink;
    for (const In& in : c.packets)
        Feed(parser, MakeRtp({in.sequence, in.timestamp, in.marker, kPt, in.ssrc, PayloadOf(in.sequence)}));

    std::vector<Bytes> expected;
    for (const auto& sequences : c.frames) {
        Bytes frame;
        for (uint16_t s : sequences) {
            Bytes p = PayloadOf(s);
            frame.insert(frame.end(), p.begin(), p.end());
        }
        expected.push_back(frame);
    }
    EXPECT_EQ(sink.Payloads(), expected);
    const StreamStatistics& stats = *parser.Statistics();
    EXPECT_EQ(stats.lostPackets, c.lost);
    EXPECT_EQ(stats.brokenFrames, c.broken);
    EXPECT_EQ(stats.frames, c.frames.size());
    EXPECT_EQ(stats.packets, c.packetsCounted);
    EXPECT_EQ(stats.latePackets, c.late);
    EXPECT_EQ(stats.duplicatePackets, c.duplicates);
    EXPECT_EQ(stats.strayPackets, c.strays);
    EXPECT_EQ(stats.sequenceRestarts, c.restarts);
    // Every packet fed is accounted for exactly once.
    EXPECT_EQ(stats.packets + stats.duplicatePackets + stats.strayPackets, c.packets.size());
    EXPECT_EQ(sink.events, std::vector<int>(c.broken, RtpParser::kBrokenFrameEvent));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpParserPathTest,
    testing::Values(
        PathCase{"InOrder", {{10, 1}, {11, 1, true}, {12, 2}, {13, 2, true}}, {{10, 11}, {12, 13}}, 0, 0, 4},
        // 12 is missing: 13 reveals it and is not appended; the next frame comes through.
        PathCase{"LossBreaksTheFrame", {{10, 1}, {11, 1}, {13, 1, true}, {14, 2}, {15, 2, true}}, {{14, 15}}, 1, 1, 5},
        PathCase{"WrapIsNoLoss", {{65534, 1}, {65535, 1}, {0, 1, true}}, {{65534, 65535, 0}}, 0, 0, 3},
        PathCase{"LossAcrossTheWrap", {{65534, 1}, {1, 1}, {2, 1, true}, {3, 2, true}}, {{3}}, 2, 1, 4},
        PathCase{"SecondGapInTheBrokenFrame",
                 {{10, 1}, {12, 1}, {14, 1}, {15, 1, true}, {16, 2}, {17, 2, true}},
                 {{16, 17}},
                 2,
                 1,
                 6},
        PathCase{"GapReachingIntoTheNextFrame",
                 {{10, 1}, {12, 1}, {14, 2, true}, {15, 3}, {16, 3, true}},
                 {{15, 16}},
                 2,
                 2,
                 5},
        // Repeated datagrams are neither loss nor content, nor packets of the stream.
        PathCase{"RepeatOfTheNewest", {{10, 1}, {11, 1}, {11, 1}, {12, 1, true}}, {{10, 11, 12}}, 0, 0, 3, 0, 1},
        PathCase{"RepeatOfAnOlderOne",
                 {{10, 1}, {11, 1}, {12, 1}, {11, 1}, {13, 1, true}},
                 {{10, 11, 12, 13}},
                 0,
                 0,
                 4,
                 0,
                 1},
        PathCase{"RepeatOfALateOne", {{10, 1}, {12, 1}, {11, 1}, {11, 1}, {13, 1, true}}, {}, 0, 1, 4, 1, 1},
        // A late packet takes its loss back; its frame stays broken.
        PathCase{
            "LatePacket", {{10, 1}, {12, 1}, {11, 1}, {13, 1, true}, {14, 2}, {15, 2, true}}, {{14, 15}}, 0, 1, 6, 1},
        PathCase{"LateAfterTheMarker",
                 {{10, 1}, {11, 1}, {13, 1, true}, {12, 1}, {14, 2}, {15, 2, true}},
                 {{14, 15}},
                 0,
                 1,
                 6,
                 1},
        PathCase{"LateAcrossTheWrap", {{65534, 1}, {0, 1}, {65535, 1}, {1, 1, true}}, {}, 0, 1, 4, 1},
        // A packet that overtook the first one: reordered, never counted lost.
        PathCase{"LateBeforeTheFirst", {{11, 1}, {10, 1}, {12, 1, true}}, {{11, 12}}, 0, 0, 3, 1},
        // 102 behind once counted as 65433 lost; a lone far packet is ignored.
        PathCase{"StrayFarBehind",
                 {{300, 1, true}, {301, 2, true}, {199, 3, true}, {302, 4, true}},
                 {{300}, {301}, {302}},
                 0,
                 0,
                 3,
                 0,
                 0,
                 1},
        PathCase{"StrayFarAhead", {{10, 1}, {11, 1}, {40000, 9}, {12, 1, true}}, {{10, 11, 12}}, 0, 0, 3, 0, 0, 1},
        // Two far packets in order: the camera began a new sequence. No loss; the first packet's
        // frame ended with it, so the next frame comes through whole.
        PathCase{"ConfirmedRestartBehind",
                 {{500, 1, true}, {200, 2, true}, {201, 3, true}},
                 {{500}, {201}},
                 0,
                 0,
                 3,
                 0,
                 0,
                 0,
                 1},
        // Restarting mid-frame: that frame is skipped to its marker, nothing counted lost.
        PathCase{"ConfirmedRestartMidFrame",
                 {{10, 1, true}, {40000, 9}, {40001, 9}, {40002, 9, true}, {40003, 10, true}},
                 {{10}, {40003}},
                 0,
                 0,
                 5,
                 0,
                 0,
                 0,
                 1},
        PathCase{"BigJumpWithinTheDropoutIsLoss",
                 {{10, 1, true}, {2010, 2, true}, {2011, 3, true}},
                 {{10}, {2011}},
                 1999,
                 1,
                 3},
        // Another source's packet among the first ones: the stream's source takes the lock once
        // it leads by two packets; the other packet is a stray, not a loss.
        PathCase{"OtherSsrcIgnored",
                 {{10, 1}, {99, 1, false, 0x55}, {11, 1, true}, {12, 2}, {13, 2, true}},
                 {{10, 11}, {12, 13}},
                 0,
                 0,
                 4,
                 0,
                 0,
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A new PLAY starts the sequence afresh, not the counts: they cover the whole run.
TEST(RtpParserTest, ResetStartsTheSequenceNotTheCounts) {
    RtpAudioParser parser(kPt, 8000);
    ManualClock clock;
    parser.SetClock(clock.Hook());
    RecordingSink sink;
    parser.owner = &sink;
    Feed(parser, MakeRtp({10, 1, false, kPt, kSsrc, {1}}));
    Feed(parser, MakeRtp({12, 1, false, kPt, kSsrc, {2}}));
    ASSERT_EQ(parser.Statistics()->lostPackets, 1u);
    const timespec start = parser.Statistics()->start;

    clock.AdvanceMs(500);
    parser.Reset();
    EXPECT_EQ(parser.FrameUnderConstruction(), nullptr);
    EXPECT_FALSE(parser.Discarding());
    EXPECT_EQ(parser.Ssrc(), 0u);

    // Another SSRC and a far-away sequence number: locked afresh, the first packet no loss.
    Feed(parser, MakeRtp({40000, 9, false, kPt, 0x99, {3}}));
    Feed(parser, MakeRtp({40001, 9, true, kPt, 0x99, {4}}));
    EXPECT_EQ(sink.Payloads(), std::vector<Bytes>{Bytes({3, 4})});
    const StreamStatistics& stats = *parser.Statistics();
    EXPECT_EQ(stats.lostPackets, 1u);
    EXPECT_EQ(stats.brokenFrames, 1u);
    EXPECT_EQ(stats.packets, 4u);
    EXPECT_EQ(stats.frames, 1u);
    EXPECT_EQ(stats.sequenceRestarts, 0u);  // a new PLAY is no jump within a sequence
    EXPECT_EQ(Ns(stats.start), Ns(start));
    EXPECT_EQ(stats.firstSequence, 40000u);
    EXPECT_EQ(stats.extendedHighestSequence, 40001u);
}

struct SourceCase {
    const char* name;
    std::optional<uint32_t> announced;  // the SETUP answer's ssrc
    int leftovers;                      // packets of an earlier session's source first
    uint64_t switches;
    size_t frames;  // one frame per packet of the stream (each carries the marker bit)
};

class RtpParserSourceTest : public testing::TestWithParam<SourceCase> {};

// Leftovers of source 0xAAAA (sequence 5000 on), then the stream of 0xBBBB (sequence 1 on),
// 40 one-packet frames. The stream's packets held while the lock moves go on when it has
// moved: every frame comes through; no sequence jump between the sources is a loss.
TEST_P(RtpParserSourceTest, FollowsTheSourceThatKeepsSending) {
    const SourceCase& c = GetParam();
    RtpAudioParser parser(kPt, 8000);
    RecordingSink sink;
    parser.owner = &sink;
    if (c.announced) parser.ExpectSsrc(*c.announced);
    for (int i = 0; i < c.leftovers; ++i)
        Feed(parser, MakeRtp({uint16_t(5000 + i), uint32_t(i * 160), true, kPt, 0xAAAA, {1}}));
    for (int i = 0; i < 40; ++i) Feed(parser, MakeRtp({uint16_t(1 + i), uint32_t(i * 160), true, kPt, 0xBBBB, {2}}));
    EXPECT_EQ(parser.Ssrc(), 0xBBBBu);
    EXPECT_EQ(parser.SsrcSwitches(), c.switches);
    EXPECT_EQ(sink.frames.size(), c.frames);
    EXPECT_EQ(parser.Statistics()->lostPackets, 0u);
    EXPECT_EQ(parser.Statistics()->brokenFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, RtpParserSourceTest,
                         testing::Values(SourceCase{"AnnouncedSourceIgnoresLeftovers", 0xBBBBu, 5, 0, 40},
                                         SourceCase{"LeftoversTakeTheLockThenLoseIt", std::nullopt, 5, 1, 5 + 40},
                                         SourceCase{"AnnouncedSourceNeverHeard", 0xCCCCu, 0, 1, 40},
                                         SourceCase{"OneSourceOnly", std::nullopt, 0, 0, 40}),
                         [](const testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

TEST(RtpParserTest, ASourceSendingNowAndThenNeverTakesTheLock) {
    RtpAudioParser parser(kPt, 8000);
    RecordingSink sink;
    parser.owner = &sink;
    for (int i = 0; i < 100; ++i) {
        Feed(parser, MakeRtp({uint16_t(i), uint32_t(i * 160), true, kPt, 0xAAAA, {1}}));
        if (i % 2 == 0) Feed(parser, MakeRtp({uint16_t(900 + i), 0, true, kPt, 0xBBBB, {2}}));
    }
    EXPECT_EQ(parser.Ssrc(), 0xAAAAu);
    EXPECT_EQ(parser.SsrcSwitches(), 0u);
    EXPECT_EQ(sink.frames.size(), 100u);
}

// A camera that keeps writing an older session's packets (its own source and numbers) into
// the new session's channel: the first packet, then every fifth. The stream's frames of three
// packets all come through whole; the old session's packets are strays, never losses.
TEST(RtpParserTest, AnOlderSessionsPacketsInTheChannelAreStrays) {
    RtpAudioParser parser(kPt, 8000);
    RecordingSink sink;
    parser.owner = &sink;
    constexpr int kFrames = 40;
    uint16_t stream = 100;
    uint16_t stale = 61000;
    size_t fed = 0;
    size_t stray = 0;
    auto feed = [&](const Bytes& packet) {
        if (fed % 5 == 0) {
            Feed(parser, MakeRtp({stale++, 777, true, kPt, 0xAAAA, {0xEE}}));
            ++stray;
            ++fed;
        }
        Feed(parser, packet);
        ++fed;
    };
    for (int f = 0; f < kFrames; ++f)
        for (int k = 0; k < 3; ++k)
            feed(MakeRtp({stream++, uint32_t(160 * f), k == 2, kPt, 0xBBBB, {uint8_t(f), uint8_t(k)}}));
    EXPECT_EQ(parser.Ssrc(), 0xBBBBu);
    EXPECT_EQ(parser.SsrcSwitches(), 0u);
    ASSERT_EQ(sink.frames.size(), size_t(kFrames));
    for (int f = 0; f < kFrames; ++f)
        EXPECT_EQ(sink.Payloads()[f], (Bytes{uint8_t(f), 0, uint8_t(f), 1, uint8_t(f), 2}));
    const StreamStatistics& stats = *parser.Statistics();
    EXPECT_EQ(stats.packets, size_t(3 * kFrames));
    EXPECT_EQ(stats.lostPackets, 0u);
    EXPECT_EQ(stats.brokenFrames, 0u);
    EXPECT_EQ(stats.sequenceRestarts, 0u);
    // The last stale packet may still be held, waiting to be outsent.
    EXPECT_EQ(stats.strayPackets + parser.HeldForSource(), stray);
    EXPECT_LE(parser.HeldForSource(), 1u);
    EXPECT_EQ(stats.packets + stats.duplicatePackets + stats.strayPackets + parser.HeldForSource(), fed);
}

// A new PLAY while packets are held for the source lock: they arrived and none became part
// of the stream, so they are strays.
TEST(RtpParserTest, PacketsHeldAtANewPlayAreStrays) {
    RtpAudioParser parser(kPt, 8000);
    RecordingSink sink;
    parser.owner = &sink;
    Feed(parser, MakeRtp({1, 160, true, kPt, 0xBBBB, {1}}));
    Feed(parser, MakeRtp({9, 160, true, kPt, 0xAAAA, {2}}));
    EXPECT_EQ(parser.HeldForSource(), 2u);
    parser.Reset();
    EXPECT_EQ(parser.HeldForSource(), 0u);
    EXPECT_EQ(parser.Statistics()->strayPackets, 2u);
    EXPECT_EQ(parser.Statistics()->packets, 0u);
    EXPECT_TRUE(sink.frames.empty());
}

TEST(RtpParserTest, CompletedFramesCarryTheirTiming) {
    RtpJpegParser parser(26, 90000);
    ManualClock clock;
    parser.SetClock(clock.Hook());
    RecordingSink sink;
    parser.owner = &sink;
    const timespec firstArrival = clock.now;

    // No sample on the first packet: the first frame's capture time is its arrival time.
    Feed(parser, MakeRtp({1, 9000, false, 26, kSsrc, {1}}));
    EXPECT_EQ(parser.Sync().Count(), 0u);
    clock.AdvanceMs(5);
    Feed(parser, MakeRtp({2, 9000, true, 26, kSsrc, {2}}));
    // The next time stamp gives the first sample; 40 ms of RTP time later, 45 ms of ours.
    clock.AdvanceMs(40);
    Feed(parser, MakeRtp({3, 12600, true, 26, kSsrc, {3}}));
    EXPECT_EQ(parser.Sync().Count(), 1u);
    clock.AdvanceMs(40);
    Feed(parser, MakeRtp({4, 16200, true, 26, kSsrc, {4}}));

    ASSERT_EQ(sink.frames.size(), 3u);
    const MediaFrame& first = *sink.frames[0];
    EXPECT_EQ(first.kind, FrameKind::Jpeg);
    EXPECT_EQ(Ns(first.captureTime), Ns(firstArrival));
    ASSERT_TRUE(first.timing);
    EXPECT_EQ(Ns(first.timing->receive), Ns(firstArrival) + 5000000);
    EXPECT_EQ(first.timing->captureIntervalUs, 0);
    EXPECT_EQ(first.timing->receiveIntervalUs, 0);

    const MediaFrame& second = *sink.frames[1];
    EXPECT_EQ(Ns(second.captureTime), Ns(firstArrival) + 45000000);  // the sample itself
    EXPECT_EQ(second.timing->captureIntervalUs, 45000);
    EXPECT_EQ(second.timing->receiveIntervalUs, 40000);

    const MediaFrame& third = *sink.frames[2];
    EXPECT_EQ(Ns(third.captureTime), Ns(firstArrival) + 85000000);  // 3600 ticks after the sample
    EXPECT_EQ(third.timing->captureIntervalUs, 40000);
    EXPECT_EQ(Ns(third.receiveTime), Ns(clock.now));
}

TEST(RtpParserTest, ClockBelowOneKiloHertzUsesArrivalTimes) {
    RtpAudioParser parser(kPt, 500);
    ManualClock clock;
    parser.SetClock(clock.Hook());
    RecordingSink sink;
    parser.owner = &sink;
    parser.ExpectSsrc(kSsrc);  // as announced: every packet goes on as it comes
    for (uint16_t i = 0; i < 4; ++i) {
        clock.AdvanceMs(20);
        Feed(parser, MakeRtp({i, 1000u + i * 10u, true, kPt, kSsrc, {uint8_t(i)}}));
        ASSERT_EQ(sink.frames.size(), i + 1u);
        EXPECT_EQ(Ns(sink.frames.back()->captureTime), Ns(clock.now));
    }
    EXPECT_EQ(parser.Sync().Count(), 0u);
}

TEST(RtpParserTest, OnlyItsOwnPayloadTypeIsItsMedia) {
    // A PCMU parser (type 0) sits under the wildcard key and is offered every type.
    RtpAudioParser parser(0, 8000);
    RecordingSink sink;
    parser.owner = &sink;
    Feed(parser, MakeRtp({1, 160, true, 96, kSsrc, {1}}));
    EXPECT_EQ(parser.Statistics()->packets, 0u);
    EXPECT_EQ(parser.Statistics()->strayPackets, 0u);
    EXPECT_EQ(parser.HeldForSource(), 0u);
    EXPECT_EQ(parser.Ssrc(), 0u);
    Feed(parser, MakeRtp({2, 320, true, 0, kSsrc, {2}}));
    Feed(parser, MakeRtp({3, 480, true, 0, kSsrc, {3}}));
    EXPECT_EQ(sink.Payloads(), (std::vector<Bytes>{Bytes({2}), Bytes({3})}));
}

TEST(RtpParserTest, WithoutOwnerFramesAreDropped) {
    RtpAudioParser parser(kPt, 8000);
    Feed(parser, MakeRtp({1, 160, true, kPt, kSsrc, {1}}));
    Feed(parser, MakeRtp({3, 320, true, kPt, kSsrc, {2}}));
    EXPECT_EQ(parser.Statistics()->frames, 1u);
    EXPECT_EQ(parser.Statistics()->brokenFrames, 1u);
}

/// A session with a payload-type table, as the RTSP session has; its thread never runs.
class TableSession : public FakeSession {
public:
    explicit TableSession(NetworkThread* thread) : FakeSession(thread) { payloadTable = &table; }
    RtpPayloadTable table;
};

TEST(RtpParserTest, AttachRegistersUnderItsPayloadTypeOnce) {
    NetworkThread thread;
    TableSession session(&thread);
    RtpAudioParser parser(kPt, 8000);
    RtpAudioParser pcmu(0, 8000);
    parser.Attach(&session);
    parser.Attach(&session);
    pcmu.Attach(&session);
    EXPECT_EQ(parser.AttachedSession(), &session);
    ASSERT_EQ(session.table.Entries().size(), 2u);
    EXPECT_TRUE(session.table.HasEntry(kPt, &parser));
    EXPECT_TRUE(session.table.HasEntry(0, &pcmu));

    parser.Detach(&session);
    EXPECT_EQ(parser.AttachedSession(), nullptr);
    EXPECT_FALSE(session.table.HasAnyEntry(&parser));
    EXPECT_TRUE(session.table.HasAnyEntry(&pcmu));
}

TEST(RtpParserTest, AttachWithoutPayloadTableDoesNothing) {
    NetworkThread thread;
    FakeSession session(&thread);
    RtpAudioParser parser(kPt, 8000);
    parser.Attach(&session);
    EXPECT_EQ(parser.AttachedSession(), nullptr);
    parser.Attach(nullptr);
    EXPECT_EQ(parser.AttachedSession(), nullptr);
}

}  // namespace
