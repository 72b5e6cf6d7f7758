#include <gtest/gtest.h>

#include <vector>

#include "rtp/ReceiverReporter.h"
#include "rtp/ReceptionStatistics.h"
#include "rtp/RtcpPackets.h"

namespace {

timespec At(int64_t millis) { return timespec{time_t(millis / 1000), long(millis % 1000) * 1000000}; }

TEST(ReceptionStatisticsTest, LossAcrossTheWrapAndFractionPerInterval) {
    ReceptionStatistics stats(90000);
    // 65534, 65535, (0 lost), 1, 2: five expected, four received.
    const uint16_t sequences[] = {65534, 65535, 1, 2};
    int64_t ms = 0;
    for (uint16_t sequence : sequences) {
        stats.Update(sequence, uint32_t(ms * 90), At(ms));
        ms += 40;
    }
    EXPECT_EQ(stats.ExtendedHighest(), 65536u + 2);
    EXPECT_EQ(stats.CumulativeLost(), 1u);
    EXPECT_EQ(stats.TakeFractionLost(), 256 / 5);
    // Nothing new: the next interval lost nothing.
    EXPECT_EQ(stats.TakeFractionLost(), 0);
    // Constant transit time: no jitter.
    EXPECT_EQ(stats.Jitter(), 0u);
    // A late packet and a duplicate make up for, but never below, zero loss.
    stats.Update(0, 0, At(ms));
    stats.Update(0, 0, At(ms));
    EXPECT_EQ(stats.CumulativeLost(), 0u);
}

// What the camera hears must not claim thousands lost for one stray packet, nor for a camera
// that began its numbers again.
TEST(ReceptionStatisticsTest, AStrayIsIgnoredAndTwoInOrderRestartTheSequence) {
    ReceptionStatistics stats(90000);
    for (uint16_t sequence = 100; sequence < 110; ++sequence)
        stats.Update(sequence, sequence * 3600u, At(sequence * 40));
    stats.Update(30000, 0, At(4400));  // far ahead, alone
    stats.Update(110, 110 * 3600u, At(4400));
    EXPECT_EQ(stats.ExtendedHighest(), 110u);
    EXPECT_EQ(stats.CumulativeLost(), 0u);
    EXPECT_EQ(stats.Received(), 11u);

    stats.Update(65535, 0, At(4440));  // a new sequence, across the wrap: 65535, 0, 2
    stats.Update(0, 3600, At(4480));
    stats.Update(2, 10800, At(4560));
    EXPECT_EQ(stats.ExtendedHighest(), 65536u + 2);
    EXPECT_EQ(stats.Received(), 3u);
    EXPECT_EQ(stats.CumulativeLost(), 1u);
}

TEST(ReceptionStatisticsTest, JitterFollowsTheRfcEstimator) {
    ReceptionStatistics stats(90000);
    stats.Update(1, 0, At(1000));
    stats.Update(2, 3600, At(1040));
    EXPECT_EQ(stats.Jitter(), 0u);
    // 10 ms late: |D| = 900 units, J = 900 / 16.
    stats.Update(3, 7200, At(1090));
    EXPECT_EQ(stats.Jitter(), 56u);
    // A timestamp wrap is no jump in transit time.
    ReceptionStatistics wrap(90000);
    wrap.Update(1, 0xFFFFFF00u, At(1000));
    wrap.Update(2, 0xFFFFFF00u + 3600, At(1040));
    EXPECT_EQ(wrap.Jitter(), 0u);
    // After three silent days the timestamps have wrapped five times: still no jump.
    ReceptionStatistics silence(90000);
    const int64_t later = 3 * 86400 * 1000;
    silence.Update(1, 0, At(0));
    silence.Update(2, uint32_t(uint64_t(later) * 90), At(later));
    EXPECT_EQ(silence.Jitter(), 0u);
}

TEST(RtcpPacketsTest, ReceiverReportLayout) {
    ReportBlock block{0x11223344, 51, 0x000102, 0x00010002, 56, 0xAABBCCDD, 65536};
    const std::vector<uint8_t> packet = BuildReceiverReport(0xCAFEF00D, block, "ab", true);
    const std::vector<uint8_t> expected = {
        0x81, 201,  0x00, 0x07, 0xCA, 0xFE, 0xF0, 0x0D,  // RR, one block, 8 words
        0x11, 0x22, 0x33, 0x44, 51,   0x00, 0x01, 0x02,  // source, fraction, cumulative
        0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 56,    // highest, jitter
        0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x01, 0x00, 0x00,  // LSR, DLSR
        0x81, 202,  0x00, 0x03, 0xCA, 0xFE, 0xF0, 0x0D,  // SDES, one chunk, 4 words
        1,    2,    'a',  'b',  0x00, 0x00, 0x00, 0x00,  // CNAME "ab", end, padding
        0x81, 203,  0x00, 0x01, 0xCA, 0xFE, 0xF0, 0x0D,  // BYE
    };
    EXPECT_EQ(packet, expected);
    EXPECT_FALSE(FindSenderReport(packet).has_value());
}

TEST(RtcpPacketsTest, FindsTheSenderReportOfACompoundPacket) {
    std::vector<uint8_t> compound = {
        0x80, 200,  0x00, 0x06, 0x01, 0x02, 0x03, 0x04,  // SR, 7 words
        0xE1, 0x2B, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE,  // NTP time
        0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00,
        0x00, 0x30, 0x81, 202,  0x00, 0x01, 0x01, 0x02, 0x03, 0x04,  // SDES without items
    };
    const auto found = FindSenderReport(compound);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->ssrc, 0x01020304u);
    EXPECT_EQ(found->ntpMiddle, 0x3456789Au);
    EXPECT_EQ(found->ntp, 0xE12B3456789ABCDEu);
    EXPECT_EQ(found->rtpTimestamp, 0x10u);
    // Every truncation is refused without reading past the bytes.
    for (size_t length = 0; length < 28; ++length) {
        std::vector<uint8_t> cut(compound.begin(), compound.begin() + long(length));
        EXPECT_FALSE(FindSenderReport(cut).has_value()) << length;
    }
    // A receiver report first is skipped; a wrong version ends the search.
    std::vector<uint8_t> later = {0x80, 201, 0x00, 0x01, 9, 9, 9, 9};
    later.insert(later.end(), compound.begin(), compound.end());
    EXPECT_TRUE(FindSenderReport(later).has_value());
    later[0] = 0x40;
    EXPECT_FALSE(FindSenderReport(later).has_value());
}

TEST(RtcpPacketsTest, AByeNamesTheSourcesItLists) {
    // As a receiver's last report: RR, SDES, then a BYE of the receiver.
    const std::vector<uint8_t> last = BuildReceiverReport(0xCAFEF00D, ReportBlock{}, "ab", true);
    EXPECT_TRUE(ByeNames(last, 0xCAFEF00D));
    EXPECT_FALSE(ByeNames(last, 0x01020304)) << "another source";
    EXPECT_FALSE(ByeNames(BuildReceiverReport(0xCAFEF00D, ReportBlock{}, "ab", false), 0xCAFEF00D)) << "no BYE";
    // Three sources and a reason; the one asked for is the last.
    std::vector<uint8_t> bye = {0x83, 203,  0x00, 0x05, 0, 0,   0,   1,   0, 0, 0, 2,
                                0x01, 0x02, 0x03, 0x04, 3, 'e', 'o', 's', 0, 0, 0, 0};
    EXPECT_TRUE(ByeNames(bye, 0x01020304));
    EXPECT_FALSE(ByeNames(bye, 3)) << "the reason's bytes are no source";
    // A count of sources beyond the packet's length reads no further than the packet.
    std::vector<uint8_t> overcounted = {0x9F, 203, 0x00, 0x01, 0, 0, 0, 1, 0x01, 0x02, 0x03, 0x04};
    EXPECT_FALSE(ByeNames(overcounted, 0x01020304));
    EXPECT_TRUE(ByeNames(overcounted, 1));
    // Every truncation is refused without reading past the bytes.
    for (size_t length = 0; length < bye.size(); ++length) {
        const std::vector<uint8_t> cut(bye.begin(), bye.begin() + long(length));
        EXPECT_FALSE(ByeNames(cut, 0x01020304)) << length;
    }
}

// A sender report of `ssrc` whose NTP time has the middle bits 0x3456789A.
std::vector<uint8_t> SenderReport(uint32_t ssrc) {
    return {0x80,
            200,
            0x00,
            0x06,
            uint8_t(ssrc >> 24),
            uint8_t(ssrc >> 16),
            uint8_t(ssrc >> 8),
            uint8_t(ssrc),
            0xE1,
            0x2B,
            0x34,
            0x56,
            0x78,
            0x9A,
            0xBC,
            0xDE,
            0,
            0,
            0,
            0x10,
            0,
            0,
            0,
            0x20,
            0,
            0,
            0,
            0x30};
}

// The report block's fields, read back from the first 32 bytes of a built report.
uint32_t Word(const std::vector<uint8_t>& packet, size_t index) {
    const size_t at = index * 4;
    return uint32_t(packet.at(at)) << 24 | uint32_t(packet.at(at + 1)) << 16 | uint32_t(packet.at(at + 2)) << 8 |
           packet.at(at + 3);
}

TEST(ReceiverReporterTest, ReportsTheAnnouncedSourceWithTheDelaySinceItsSenderReport) {
    ReceiverReporter reporter(0xCAFEF00D);
    EXPECT_FALSE(reporter.Report(At(0), "x", false).has_value()) << "nothing heard yet";
    reporter.Restart(90000, 0x0000BEEFu, At(0));
    // Leftovers of another source come first; they are not the stream.
    reporter.OnRtp(0x1111, 500, 0, At(990));
    reporter.OnRtcp(SenderReport(0x1111), At(995), At(0));
    for (uint16_t sequence : {10, 11, 13}) reporter.OnRtp(0xBEEF, sequence, sequence * 3600u, At(1000 + sequence * 40));
    reporter.OnRtcp(SenderReport(0xBEEF), At(1500), At(0));
    const auto report = reporter.Report(At(3000), "x", false);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(Word(*report, 2), 0xBEEFu);
    EXPECT_EQ(Word(*report, 3), (256u / 4) << 24 | 1u) << "one of four lost";
    EXPECT_EQ(Word(*report, 4), 13u);
    EXPECT_EQ(Word(*report, 6), 0x3456789Au);
    EXPECT_EQ(Word(*report, 7), 3u * 65536 / 2) << "1.5 s since the sender report";
    EXPECT_EQ(reporter.SenderReports(), 1u);
    // A day later the delay is beyond the field (2^32 / 65536 s, about 18 hours): the largest
    // figure, not a wrapped one.
    const auto late = reporter.Report(At(1500 + 86'400'000), "x", false);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(Word(*late, 7), 0xFFFFFFFFu);

    // A new PLAY forgets the figures and the sender report; without an announced source the
    // one that leads the probation is taken, from the packet that settles it.
    reporter.Restart(90000, std::nullopt, At(0));
    reporter.OnRtp(0x2222, 7, 0, At(4000));
    EXPECT_FALSE(reporter.Report(At(4010), "x", false).has_value()) << "in probation";
    reporter.OnRtp(0x2222, 8, 0, At(4040));
    const auto again = reporter.Report(At(4100), "x", false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(Word(*again, 2), 0x2222u);
    EXPECT_EQ(Word(*again, 3), 0u);
    EXPECT_EQ(Word(*again, 6), 0u);
    EXPECT_EQ(Word(*again, 7), 0u);
}

TEST(ReceiverReporterTest, ABYEOfTheFollowedSourceOnlyEndsTheStream) {
    const auto bye = [](uint32_t ssrc) {
        return std::vector<uint8_t>{
            0x81, 203, 0x00, 0x01, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    };
    ReceiverReporter reporter(0xCAFEF00D);
    reporter.Restart(90000, std::nullopt, At(0));
    reporter.OnRtcp(bye(0x2222), At(0), At(0));
    EXPECT_FALSE(reporter.SourceLeft()) << "nobody followed yet";
    for (uint16_t sequence = 1; sequence <= 2; ++sequence) reporter.OnRtp(0x2222, sequence, 0, At(sequence * 40));
    reporter.OnRtcp(bye(0x1111), At(100), At(0));
    EXPECT_FALSE(reporter.SourceLeft()) << "another source";
    reporter.OnRtcp(bye(0x2222), At(120), At(0));
    EXPECT_TRUE(reporter.SourceLeft());
    // A new source taking over, as a camera that restarts its encoder does, carries the stream on.
    for (uint16_t sequence = 100; sequence < 100 + SsrcLock::kSwitchAfterPackets; ++sequence)
        reporter.OnRtp(0x3333, sequence, 0, At(200 + sequence));
    EXPECT_FALSE(reporter.SourceLeft());
    reporter.OnRtcp(bye(0x3333), At(400), At(0));
    ASSERT_TRUE(reporter.SourceLeft());
    reporter.Restart(90000, 0x3333u, At(0));
    EXPECT_FALSE(reporter.SourceLeft()) << "a new PLAY";
}

}  // namespace
