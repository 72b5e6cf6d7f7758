/*
 * Checks the rows that bitrate parsers add to a reporter and the figures printed for them. Packets
 * go through the session's payload table to the parser, which counts them in its row; a clock set
 * by hand then moves on and a report is compared byte for byte. The last fixture leaves out the
 * injected reporter and tests the one shared by the whole process.
 */
#include "analysis/BitrateMonitorParser.h"

#include "analysis/AnalyserTestSupport.h"
#include "analysis/BitrateReporter.h"

using namespace analysis_test;
using rtp_debug::BitrateMonitorParser;
using rtp_debug::BitrateReporter;

namespace {

// 60 characters: listed as its first 28 and last 28 characters.
constexpr const char* kLongUrl = "rtsp://127.0.0.7/tarn-media/media.amp?resolution=640x480&fps";
const std::string kName = "rtsp://127.0.0.7/tarn-media/...a.amp?resolution=640x480&fps";

class BitrateMonitorParserTest : public AnalyserTest {
protected:
    BitrateMonitorParserTest() : AnalyserTest(kLongUrl), reporter(out.Stream(), [this] { return now; }) {
        reporter.Start(nullptr);
        // Drops what Start printed, so that the tests compare rows only.
        out.Take();
    }

    std::string ReportAfter(time_t seconds) {
        now.tv_sec += seconds;
        reporter.Report();
        return out.Take();
    }

    // Declared before the reporter, whose clock function reads it.
    timespec now{100, 0};
    BitrateReporter reporter;
    // The second argument hands the parser this fixture's reporter in place of the shared one.
    // Being declared last, the parser is destroyed before the reporter it points to.
    BitrateMonitorParser parser{stdout, [this](NetworkThread*) { return &reporter; }};
};

TEST_F(BitrateMonitorParserTest, CountsWholePacketsOfItsPayloadTypes) {
    parser.Attach(&session);
    ASSERT_EQ(session.table.Entries().size(), 2u);
    EXPECT_TRUE(session.Deliver(MakeRtp({.payloadType = 96, .payload = Bytes(100)})));
    EXPECT_TRUE(session.Deliver(MakeRtp({.payloadType = 26, .payload = Bytes(20)})));
    // Payload type 0 is not among the two entries, so the packet is refused and must be missing
    // from the count below.
    EXPECT_FALSE(session.Deliver(MakeRtp({.payloadType = 0, .payload = Bytes(20)})));
    // Header with a CSRC and a one-word extension, 7 payload bytes and 2 padding bytes: 33 bytes.
    EXPECT_TRUE(session.Deliver({0xB1, 0x60, 0, 1, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 2, 0xBE,
                                 0xDE, 0,    1, 0, 0, 0, 0, 7,  8, 9, 0, 0, 0, 0, 0, 2}));
    // Headers count too: 112 + 32 + 33 = 177 bytes. Over 30 s that is 1416 / 30 = 47.2 bits per
    // second, and divided by 1024 it prints as 0.05.
    EXPECT_EQ(ReportAfter(30), kName + ":\t    3\t     177\t0.05     \n");
}

TEST_F(BitrateMonitorParserTest, EveryAttachAddsARowAndTheOldOneStaysAtZero) {
    parser.Attach(&session);
    session.Deliver(MakeRtp({.payload = Bytes(88)}));
    // 12 header bytes and 88 of payload make 100 bytes, or 800 bits in one second: 800 / 1024 =
    // 0.78.
    EXPECT_EQ(ReportAfter(1), kName + ":\t    1\t     100\t0.78     \n");
    parser.Detach(&session);
    parser.Attach(&session);
    session.Deliver(MakeRtp({.payload = Bytes(88)}));
    EXPECT_EQ(parser.Row(), 1u);
    // Counts start afresh after each report, so the old row shows 0 and not its earlier packet.
    // With two rows a total line follows, which the single row above did not have.
    EXPECT_EQ(ReportAfter(1),
              kName + ":\t    0\t       0\t0.00     \n" + kName +
                  ":\t    1\t     100\t0.78     \n"
                  "Total:                                                       \t    1\t     100\t     0.78\t100\n\n");
}

TEST_F(BitrateMonitorParserTest, UnattachedParserCountsNothing) {
    parser.HandlePacket(BuildRtpPacket(MakeRtp({.payload = Bytes(10)})).value());
    // The reporter is fetched on Attach, not on construction, so a packet handled before that
    // finds none and adds no row.
    EXPECT_EQ(parser.Reporter(), nullptr);
    EXPECT_EQ(reporter.Rows(), 0u);
}

class SharedBitrateReporterTest : public AnalyserTest {
protected:
    // The shared reporter outlives a single test, so one left by an earlier test is dropped before
    // this one starts.
    SharedBitrateReporterTest() { BitrateReporter::ResetSharedForTest(); }
    // The reporter's timer lives on this fixture's thread.
    ~SharedBitrateReporterTest() override { BitrateReporter::ResetSharedForTest(); }
};

TEST_F(SharedBitrateReporterTest, FirstAttachMakesTheOneReporterOnTheSessionsThread) {
    BitrateMonitorParser first(stdout);
    BitrateMonitorParser second(stdout);
    ::testing::internal::CaptureStdout();
    // Capturing has to be on already, because this first Attach creates the reporter and prints
    // its heading.
    first.Attach(&session);
    second.Attach(&session);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("Reporting RTP packet statistics every 30000 milliseconds...\n"), 0u);
    // The search starts at 1 to step over the heading found at 0; another match would mean a
    // second heading.
    EXPECT_EQ(printed.find("Reporting", 1), std::string::npos) << "one heading per process";
    ASSERT_NE(first.Reporter(), nullptr);
    EXPECT_EQ(first.Reporter(), second.Reporter());
    EXPECT_EQ(first.Reporter()->Rows(), 2u);
    EXPECT_EQ(second.Row(), 1u);
}

}  // namespace
