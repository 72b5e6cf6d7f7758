#include "analysis/RtpDumpParser.h"

#include "analysis/AnalyserTestSupport.h"

using namespace analysis_test;
using rtp_debug::RtpDumpParser;

namespace {

class RtpDumpParserTest : public AnalyserTest {
protected:
    RtpDumpParser parser{out.Stream(), FixedWallClock};
};

TEST_F(RtpDumpParserTest, PrintsEveryPayloadTypeOfItsSession) {
    parser.Attach(&session);
    parser.Attach(&session);
    ASSERT_EQ(session.table.Entries().size(), 1u);
    EXPECT_EQ(session.table.Entries()[0].payloadType, 0);

    EXPECT_TRUE(
        session.Deliver(MakeRtp({.sequence = 4660, .timestamp = 3000, .marker = true, .payload = {1, 2, 3, 4, 5}})));
    EXPECT_TRUE(session.Deliver(
        MakeRtp({.sequence = 7, .timestamp = 4294967295u, .payloadType = 26, .ssrc = 9, .payload = {}})));
    EXPECT_EQ(out.Text(),
              "RTPDUMP:       3000\t2020-07-06 13:05:09.042\t2 0 0 0     1\t96\t4660\t287454020 5\n"
              "RTPDUMP: 4294967295\t2020-07-06 13:05:09.042\t2 0 0 0     0\t26\t7\t     9 0\n");
}

TEST_F(RtpDumpParserTest, ShowsPaddingExtensionAndCsrcs) {
    // V=2 P=1 X=1 CC=2, two CSRCs, a one-word extension, 3 payload bytes and 2 padding bytes.
    const Bytes packet = {0xB2, 0x60, 0x00, 0x01, 0, 0, 0, 10, 0, 0, 0, 1,  // fixed header
                          0,    0,    0,    2,    0, 0, 0, 3,               // CSRCs
                          0xBE, 0xDE, 0,    1,    0, 0, 0, 0,               // extension
                          7,    8,    9,    0,    2};                       // payload, padding
    parser.HandlePacket(BuildRtpPacket(packet).value());
    EXPECT_EQ(out.Text(), "RTPDUMP:         10\t2020-07-06 13:05:09.042\t2 1 1 2     0\t96\t1\t     1 3\n");
}

TEST_F(RtpDumpParserTest, TimeThatCannotBeRenderedIsShownAsX) {
    RtpDumpParser farFuture(out.Stream(), [] { return timespec{INT64_MAX, 0}; });
    farFuture.HandlePacket(BuildRtpPacket(MakeRtp({.sequence = 1, .timestamp = 2, .payload = {}})).value());
    EXPECT_EQ(out.Text(), "RTPDUMP:          2\tx\t2 0 0 0     0\t96\t1\t287454020 0\n");
}

}  // namespace
