#include "analysis/NALDumpParser.h"

#include "analysis/AnalyserTestSupport.h"

using namespace analysis_test;
using rtp_debug::NALDumpParser;

namespace {

class NALDumpParserTest : public AnalyserTest {
protected:
    NALDumpParser parser{out.Stream()};
};

TEST_F(NALDumpParserTest, PrintsTheFirstNalHeaderOfH264PacketsUnopened) {
    parser.Attach(&session);
    struct Case {
        Bytes payload;
        const char* line;
    };
    const Case cases[] = {
        {{0x65, 1, 2, 3, 4}, "NALDUMP:\t3000\t5\t3\t0\t5\n"},         // IDR slice
        {{0x7C, 0x85, 9}, "NALDUMP:\t3000\t28\t3\t0\t3\n"},           // FU-A, not opened
        {{0x18, 0, 2, 0x67, 0x42}, "NALDUMP:\t3000\t24\t0\t0\t5\n"},  // STAP-A, not opened
        {{0xE1}, "NALDUMP:\t3000\t1\t3\t1\t1\n"},                     // forbidden bit set
        {{}, ""},                                                     // nothing to read
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(session.Deliver(MakeRtp({.sequence = 1, .timestamp = 3000, .payload = c.payload})));
        EXPECT_EQ(out.Take(), c.line);
    }
}

TEST_F(NALDumpParserTest, H265StreamsShowTheTwoByteHeader) {
    session.Describe("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n");
    parser.Attach(&session);
    struct Case {
        Bytes payload;
        const char* line;  // type, layer id (in the NRI column), F
    };
    const Case cases[] = {
        {{0x26, 0x01, 0xAF}, "NALDUMP:\t3000\t19\t0\t0\t3\n"},        // IDR_W_RADL
        {{0x40, 0x01, 0x0C}, "NALDUMP:\t3000\t32\t0\t0\t3\n"},        // VPS
        {{0x62, 0x01, 0x93, 0x01}, "NALDUMP:\t3000\t49\t0\t0\t4\n"},  // FU, not opened
        {{0x60, 0x01, 0x00}, "NALDUMP:\t3000\t48\t0\t0\t3\n"},        // AP, not opened
        {{0x03, 0x0A, 0x00}, "NALDUMP:\t3000\t1\t33\t0\t3\n"},        // layer id 33
        {{0x82, 0x01}, "NALDUMP:\t3000\t1\t0\t1\t2\n"},               // forbidden bit set
        {{0x26}, ""},                                                 // no whole header
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(session.Deliver(MakeRtp({.sequence = 1, .timestamp = 3000, .payload = c.payload})));
        EXPECT_EQ(out.Take(), c.line);
    }
}

TEST_F(NALDumpParserTest, H264DescriptionKeepsTheOneByteHeader) {
    session.Describe("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n");
    parser.Attach(&session);
    EXPECT_TRUE(session.Deliver(MakeRtp({.sequence = 1, .timestamp = 3000, .payload = {0x26, 0x01, 0xAF}})));
    EXPECT_EQ(out.Take(), "NALDUMP:\t3000\t6\t1\t0\t3\n");
}

// A description that leaves the codec open: the headers seen so far decide how a line reads,
// the way the media parser decides (ambiguous ones read as H.264 until then).
TEST_F(NALDumpParserTest, UndescribedCodecIsReadFromThePackets) {
    session.Describe("v=0\r\nm=video 0 RTP/AVP 96\r\n");
    parser.Attach(&session);
    const std::pair<Bytes, const char*> cases[] = {
        {{0x28, 0x01, 0xAF}, "NALDUMP:\t3000\t8\t1\t0\t3\n"},   // fits both: no vote yet
        {{0x40, 0x01, 0x0C}, "NALDUMP:\t3000\t32\t0\t0\t3\n"},  // VPS: H.265 leads
        {{0x62, 0x01, 0x93, 0x01}, "NALDUMP:\t3000\t49\t0\t0\t4\n"},
        {{0x28, 0x01, 0xAF}, "NALDUMP:\t3000\t20\t0\t0\t3\n"},  // now read as H.265
    };
    for (const auto& [payload, line] : cases) {
        EXPECT_TRUE(session.Deliver(MakeRtp({.sequence = 1, .timestamp = 3000, .payload = payload})));
        EXPECT_EQ(out.Take(), line);
    }
}

TEST_F(NALDumpParserTest, JpegPacketsPrintNothing) {
    parser.Attach(&session);
    ASSERT_EQ(session.table.Entries().size(), 1u);
    EXPECT_EQ(session.table.Entries()[0].payloadType, 96);
    EXPECT_FALSE(session.Deliver(MakeRtp({.payloadType = 26, .payload = {0x65}})));
    // Even when handed one directly (a wildcard table entry would do that).
    parser.HandlePacket(BuildRtpPacket(MakeRtp({.payloadType = 26, .payload = {0x65}})).value());
    EXPECT_EQ(out.Text(), "");
}

}  // namespace
