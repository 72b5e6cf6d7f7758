/*
 * Pins down how RTSP header lines, Transport values and the Session timeout are parsed, mostly
 * through tables of input and expected result. FileHeaderLine puts one raw line into a map and
 * tells whether it was taken. ParseTransport and ParseSessionTimeout each read a value on their
 * own and need no map. Malformed input fills much of the tables: a broken piece must leave its
 * field unset without spoiling the others.
 */
#include "session/RtspHeaders.h"

#include <gtest/gtest.h>

namespace {

// One raw line, with or without its line end, and the single map entry it must produce.
struct LineCase {
    const char* line;
    const char* name;
    const char* value;
};

class HeaderLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(HeaderLineTest, FilesNameAndTrimmedValue) {
    RtspHeaderMap headers;
    EXPECT_TRUE(FileHeaderLine(headers, GetParam().line));
    // Stops the test here if the map is empty, since the checks below dereference begin().
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.begin()->first, GetParam().name);
    EXPECT_EQ(headers.begin()->second, GetParam().value);
}

// Only the first colon splits, so the URL keeps its own colons. A line without one, such as the
// status line, becomes a name with an empty value. Blank lines and a lone ":" are still accepted
// and filed under the empty name.
INSTANTIATE_TEST_SUITE_P(Lines, HeaderLineTest,
                         testing::Values(LineCase{"Content-Base: rtsp://127.0.0.1:8554/media.amp/\r\n", "Content-Base",
                                                  "rtsp://127.0.0.1:8554/media.amp/"},
                                         LineCase{"RTSP/1.0 200 OK\r\n", "RTSP/1.0 200 OK", ""},
                                         LineCase{"\r\n", "", ""}, LineCase{"", "", ""},
                                         LineCase{" \tTransport \t:\t RTP/AVP;unicast \r\n", "Transport",
                                                  "RTP/AVP;unicast"},
                                         LineCase{"Session: 1a2b;timeout=60\r\n", "Session", "1a2b;timeout=60"},
                                         LineCase{"X:\r\n", "X", ""}, LineCase{":", "", ""}));

TEST(RtspHeadersTest, ALaterLineReplacesTheValue) {
    RtspHeaderMap headers;
    FileHeaderLine(headers, "CSeq: 1\r\n");
    FileHeaderLine(headers, "cseq: 9\r\n");
    FileHeaderLine(headers, "CSeq: 2\r\n");
    // Cameras write "cseq:" and "CSEQ:" too: names are compared without regard to case.
    EXPECT_EQ(headers.size(), 1u);
    // The last line wins, not the highest number: 1, then 9, then 2 leaves "2", whichever spelling
    // is looked up.
    EXPECT_EQ(headers.at("cseq"), "2");
    EXPECT_EQ(headers.at("CSEQ"), "2");
}

TEST(RtspHeadersTest, CapsLineLengthAndNameCount) {
    RtspHeaderMap headers;
    // "Junk: " puts the line six characters over the cap. It is refused whole, not cut to fit, so
    // the map stays empty.
    EXPECT_FALSE(FileHeaderLine(headers, "Junk: " + std::string(kMaxHeaderLineLength, 'x')));
    EXPECT_TRUE(headers.empty());
    for (size_t i = 0; i < kMaxHeaderCount; ++i) EXPECT_TRUE(FileHeaderLine(headers, "N" + std::to_string(i) + ": v"));
    // With the map full a new name is refused, however useful the header would be.
    EXPECT_FALSE(FileHeaderLine(headers, "Transport: RTP/AVP"));
    EXPECT_TRUE(FileHeaderLine(headers, "N0: replaced"));  // known names still update
    EXPECT_EQ(headers.size(), kMaxHeaderCount);
    EXPECT_EQ(headers.at("N0"), "replaced");
}

using PortPair = TransportParameters::PortPair;

// An empty optional means the parser must leave that field unset. The last two members have
// defaults, so rows without channels or an ssrc can omit them.
struct TransportCase {
    const char* value;
    bool multicast;
    // Kept as written, brackets and host names included; "" when the value names none.
    const char* destination;
    // Filled from server_port or from port. A broken one does not wipe out a good one before it:
    // "port=4000-4001;server_port=bad" still gives 4000 and 4001.
    std::optional<PortPair> ports;
    std::optional<PortPair> clientPorts;
    // A single channel implies the next one, so "interleaved=4" gives 4 and 5, whereas a single
    // "port=5000" gives nothing. Channel numbers must fit one byte, so 256-257 is dropped.
    std::optional<PortPair> interleaved = {};
    // Read as hexadecimal, with or without quotes: "0000beef" gives 0xbeef. Nine digits exceed 32
    // bits and leave it unset.
    std::optional<uint32_t> ssrc = {};
};

class TransportTest : public testing::TestWithParam<TransportCase> {};

TEST_P(TransportTest, ReadsTheParameters) {
    // No error is signalled for bad input, so each row compares all the fields, including those
    // that must have stayed empty.
    const TransportParameters parameters = ParseTransport(GetParam().value);
    EXPECT_EQ(parameters.multicast, GetParam().multicast);
    EXPECT_EQ(parameters.destination, GetParam().destination);
    EXPECT_EQ(parameters.ports, GetParam().ports);
    EXPECT_EQ(parameters.clientPorts, GetParam().clientPorts);
    EXPECT_EQ(parameters.interleaved, GetParam().interleaved);
    EXPECT_EQ(parameters.ssrc, GetParam().ssrc);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TransportTest,
    testing::Values(
        // Answers of GStreamer's RTSP server to the three SETUP kinds.
        TransportCase{"RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=7A3C1F00;mode=\"PLAY\"",
                      false,
                      "",
                      {},
                      {},
                      PortPair{0, 1},
                      0x7A3C1F00u},
        TransportCase{"RTP/AVP;unicast;client_port=50000-50001;server_port=6970-6971;ssrc=1;mode=\"PLAY\"",
                      false,
                      "",
                      PortPair{6970, 6971},
                      PortPair{50000, 50001},
                      {},
                      1u},
        // Cameras: other channels, server_port on TCP, ssrc first, quoted and odd pieces.
        TransportCase{"RTP/AVP/TCP;unicast;interleaved=20-21;server_port=0-0;mode=play",
                      false,
                      "",
                      PortPair{0, 0},
                      {},
                      PortPair{20, 21}},
        TransportCase{"RTP/AVP/TCP;ssrc=\"0000beef\"; interleaved=4", false, "", {}, {}, PortPair{4, 5}, 0xbeefu},
        TransportCase{"RTP/AVP/TCP;interleaved=256-257;ssrc=123456789", false, "", {}, {}},
        TransportCase{"RTP/AVP;multicast;destination=224.2.0.1;ttl=16;port=5000-5001;mode=\"PLAY\"",
                      true,
                      "224.2.0.1",
                      PortPair{5000, 5001},
                      {}},
        // VLC's answer to a multicast SETUP names no kind: a group destination means multicast,
        // unless the answer says unicast.
        TransportCase{"RTP/AVP/UDP;destination=239.255.77.1;port=5010-5011;ttl=1;mode=play",
                      true,
                      "239.255.77.1",
                      PortPair{5010, 5011},
                      {}},
        TransportCase{"RTP/AVP;destination=224.0.0.251;port=5000-5001", true, "224.0.0.251", PortPair{5000, 5001}, {}},
        TransportCase{"RTP/AVP;destination=[ff15::77];port=5000-5001", true, "[ff15::77]", PortPair{5000, 5001}, {}},
        TransportCase{"RTP/AVP;destination=ff02::1", true, "ff02::1", {}, {}},
        TransportCase{
            "RTP/AVP;unicast;destination=239.255.77.1;port=5010-5011", false, "239.255.77.1", PortPair{5010, 5011}, {}},
        TransportCase{"RTP/AVP;destination=239.255.77.1;unicast", false, "239.255.77.1", {}, {}},
        TransportCase{
            "RTP/AVP;destination=127.0.0.1;client_port=50000-50001", false, "127.0.0.1", {}, PortPair{50000, 50001}},
        TransportCase{"RTP/AVP;destination=223.255.255.255", false, "223.255.255.255", {}, {}},
        TransportCase{"RTP/AVP;destination=240.0.0.1", false, "240.0.0.1", {}, {}},
        TransportCase{"RTP/AVP;destination=fe80::1", false, "fe80::1", {}, {}},
        TransportCase{"RTP/AVP;destination=239.1.1", false, "239.1.1", {}, {}},
        TransportCase{"RTP/AVP;destination=group.example", false, "group.example", {}, {}},
        TransportCase{"", false, "", {}, {}}, TransportCase{"RTP/AVP; multicast ", true, "", {}, {}},
        TransportCase{"RTP/AVP;destination", false, "", {}, {}}, TransportCase{"RTP/AVP;port=5000", false, "", {}, {}},
        TransportCase{"RTP/AVP;port=5000-", false, "", {}, {}},
        TransportCase{"RTP/AVP;port=70000-70001", false, "", {}, {}},
        TransportCase{"RTP/AVP;port=-1-0", false, "", {}, {}},
        TransportCase{"RTP/AVP;port=99999999999999999999-1", false, "", {}, {}},
        TransportCase{"RTP/AVP;client_port=;server_port=x", false, "", {}, {}},
        TransportCase{"RTP/AVP;port=4000-4001;server_port=bad", false, "", PortPair{4000, 4001}, {}},
        TransportCase{";;;", false, "", {}, {}}));

// The seconds expected from a Session value, or nullopt where no usable timeout is given.
struct TimeoutCase {
    const char* value;
    std::optional<uint32_t> seconds;
};

class SessionTimeoutTest : public testing::TestWithParam<TimeoutCase> {};

TEST_P(SessionTimeoutTest, ReadsTheTimeoutParameter) {
    EXPECT_EQ(ParseSessionTimeout(GetParam().value), GetParam().seconds);
}

// The first piece is the session id even if it looks like a parameter, so "timeout=10" alone gives
// no timeout. Spaces around the parameter are tolerated. Zero, trailing letters as in "12x" and
// numbers too large for 32 bits count as no timeout, not as a clipped or partial value.
INSTANTIATE_TEST_SUITE_P(Values, SessionTimeoutTest,
                         testing::Values(TimeoutCase{"1a2b;timeout=60", 60u}, TimeoutCase{"1a2b; timeout=10 ", 10u},
                                         TimeoutCase{"1a2b", std::nullopt}, TimeoutCase{"timeout=10", std::nullopt},
                                         TimeoutCase{"1a2b;timeout=", std::nullopt},
                                         TimeoutCase{"1a2b;timeout=0", std::nullopt},
                                         TimeoutCase{"1a2b;timeout=12x", std::nullopt},
                                         TimeoutCase{"1a2b;timeout=99999999999999", std::nullopt}));

}  // namespace
