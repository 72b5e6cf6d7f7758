#include "session/RtspReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/RtpBuilder.h"

namespace {

using rtp_test::Bytes;
using rtp_test::Interleaved;

// What the reader found, one line each, so that runs compare as a whole.
struct Recorder : RtspReader::Sink {
    bool OnFrame(uint8_t channel, std::span<const uint8_t> packet) override {
        events.push_back("frame " + std::to_string(channel) + " " + std::string(packet.begin(), packet.end()));
        return true;
    }
    bool OnMessage(RtspMessage& message) override {
        std::string text = message.request ? "request " + message.method + " " + message.uri
                                           : "answer " + std::to_string(message.status) + " " + message.reason;
        text += " cseq=" + std::string(message.Header("cseq")) + " body=" + message.body;
        for (const std::string& challenge : message.challenges) text += " challenge=" + challenge;
        events.push_back(text);
        return true;
    }
    std::vector<std::string> events;
};

// An RTP-looking packet (version 2) with readable text after its first byte.
Bytes Packet(const std::string& text) {
    Bytes packet(1 + text.size(), 0x80);
    std::copy(text.begin(), text.end(), packet.begin() + 1);
    return packet;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string FrameEvent(uint8_t channel, const std::string& text) {
    return "frame " + std::to_string(channel) + " \x80" + text;
}

struct Stream {
    Bytes bytes;
    std::vector<std::string> events;
    void Add(const Bytes& piece, std::string event = {}) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        if (!event.empty()) events.push_back(std::move(event));
    }
    void AddFrame(uint8_t channel, const std::string& text) {
        Add(Interleaved(channel, Packet(text)), FrameEvent(channel, text));
    }
};

// What cameras put on one connection: frames, answers with and without a body, the camera's
// own requests (one with "$" in a header), CR LF between everything, lower-case names.
Stream CameraStream() {
    Stream s;
    s.Add(Text("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 12;timeout=2\r\n\r\n"), "answer 200 OK cseq=5 body=");
    s.AddFrame(0, "first");
    s.Add(Text("\r\n"));
    s.AddFrame(1, "rtcp $ inside");
    s.Add(Text("SET_PARAMETER rtsp://cam/media RTSP/1.0\r\nCSeq: 9\r\nX-Note: price $5\r\n"
               "Content-Length: 7\r\n\r\nabc: $1"),
          "request SET_PARAMETER rtsp://cam/media cseq=9 body=abc: $1");
    s.AddFrame(0, "second");
    s.Add(Text("rtsp/1.0 401 Unauthorized\r\n"));  // lower case: no answer, stray bytes
    s.Add(Text("RTSP/1.0 401 Unauthorized\r\ncseq: 6\r\nwww-authenticate: Digest realm=\"x\", nonce=\"n\"\r\n"
               "WWW-Authenticate: Basic realm=\"x\"\r\ncontent-length: 5\r\n\r\n<b/>\n"),
          "answer 401 Unauthorized cseq=6 body=<b/>\n challenge=Digest realm=\"x\", nonce=\"n\" challenge=Basic "
          "realm=\"x\"");
    s.Add(Text("\r\n\r\n"));
    s.AddFrame(0, "third");
    s.Add(Text("OPTIONS * RTSP/1.0\r\nCSeq: 10\r\n\r\n"), "request OPTIONS * cseq=10 body=");
    s.AddFrame(0, "");
    return s;
}

TEST(RtspReaderTest, EverySplitGivesTheSameFramesAndMessages) {
    const Stream stream = CameraStream();
    RtspReader::Counters first;
    for (size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
        RtspReader reader;
        Recorder recorder;
        reader.Feed({stream.bytes.data(), cut}, recorder);
        reader.Feed({stream.bytes.data() + cut, stream.bytes.size() - cut}, recorder);
        ASSERT_EQ(recorder.events, stream.events) << "cut at " << cut;
        EXPECT_TRUE(reader.AtBoundary());
        if (cut == 0) first = reader.Count();
        EXPECT_EQ(reader.Count().strayBytes, first.strayBytes) << "cut at " << cut;
    }
    EXPECT_EQ(first.lostSync, 0u);
    EXPECT_EQ(first.messages, 4u);
    EXPECT_EQ(first.frames, 5u);
    // The CR LFs, and the lower-case status line that began nothing.
    EXPECT_EQ(first.strayBytes, 2 + 4 + std::string("rtsp/1.0 401 Unauthorized\r\n").size());
    // One byte at a time.
    RtspReader reader;
    Recorder recorder;
    for (uint8_t byte : stream.bytes) reader.Feed({&byte, 1}, recorder);
    EXPECT_EQ(recorder.events, stream.events);
}

struct SyncCase {
    const char* name;
    Bytes bytes;
    std::vector<std::string> events;
    uint64_t lostSync;
};

class RtspReaderSyncTest : public testing::TestWithParam<SyncCase> {};

// A "$" that begins no frame must never hand on a packet cut out of other bytes.
TEST_P(RtspReaderSyncTest, FindsTheNextFrameOrMessage) {
    for (size_t cut = 0; cut <= GetParam().bytes.size(); ++cut) {
        RtspReader reader;
        Recorder recorder;
        reader.Feed({GetParam().bytes.data(), cut}, recorder);
        reader.Feed({GetParam().bytes.data() + cut, GetParam().bytes.size() - cut}, recorder);
        ASSERT_EQ(recorder.events, GetParam().events) << "cut at " << cut;
        EXPECT_EQ(reader.Count().lostSync, GetParam().lostSync);
    }
}

Bytes Join(std::initializer_list<Bytes> pieces) {
    Bytes all;
    for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtspReaderSyncTest,
    testing::Values(
        SyncCase{"DollarBeforeText", Join({Text("$5\r\nxyz"), Interleaved(0, Packet("ok"))}), {FrameEvent(0, "ok")}, 1},
        // The header of a broken frame holds the start of a real one.
        SyncCase{"DollarInsideBrokenHeader",
                 Join({Bytes{'$', '$'}, Interleaved(2, Packet("ok"))}),
                 {FrameEvent(2, "ok")},
                 2},
        SyncCase{"AnswerRightAfterADollar",
                 Join({Text("$RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n"), Interleaved(0, Packet("a"))}),
                 {"answer 200 OK cseq=3 body=", FrameEvent(0, "a")},
                 1},
        // A start line that turns binary was no message; the frame behind it is found.
        SyncCase{
            "BinaryAfterAMethodName", Join({Text("PLAY \x01"), Interleaved(0, Packet("b"))}), {FrameEvent(0, "b")}, 0},
        SyncCase{"RequestLineWithoutVersion",
                 Join({Text("GET / HTTP/1.1\r\n"), Interleaved(0, Packet("c"))}),
                 {FrameEvent(0, "c")},
                 1}),
    [](const testing::TestParamInfo<SyncCase>& info) { return info.param.name; });

TEST(RtspReaderTest, CapsHoldOnLinesAndBodies) {
    RtspReader reader;
    Recorder recorder;
    // A start line longer than any camera writes is dropped; the frame after it is found.
    Bytes bytes = Text("RTSP/1.0 200 " + std::string(kMaxHeaderLineLength + 10, 'x') + "\r\n");
    const Bytes frame = Interleaved(0, Packet("after"));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    reader.Feed(bytes, recorder);
    EXPECT_EQ(recorder.events, std::vector<std::string>{FrameEvent(0, "after")});
    EXPECT_EQ(reader.Count().lostSync, 1u);

    // However the stream is cut: a printable start line past the cap is skipped to its end,
    // one that turns binary past the cap too.
    for (const std::string& tail : {std::string("\r\n"), std::string("\x01\n")}) {
        Bytes longLine = Text("RTSP/1.0 200 " + std::string(kMaxHeaderLineLength + 10, 'x') + tail);
        longLine.insert(longLine.end(), frame.begin(), frame.end());
        for (size_t cut = 0; cut <= longLine.size(); cut += 61) {
            RtspReader split;
            Recorder pieces;
            split.Feed({longLine.data(), cut}, pieces);
            split.Feed({longLine.data() + cut, longLine.size() - cut}, pieces);
            ASSERT_EQ(pieces.events, std::vector<std::string>{FrameEvent(0, "after")}) << "cut at " << cut;
            EXPECT_EQ(split.Count().lostSync, 1u);
            EXPECT_EQ(split.Count().strayBytes, 0u);
        }
    }

    // A body above the cap is cut; what follows the cut is scanned afresh.
    RtspReader second;
    Recorder answers;
    const std::string body(kMaxMessageBodyBytes, 'b');
    second.Feed(Text("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: " + std::to_string(kMaxMessageBodyBytes + 3) +
                     "\r\n\r\n" + body + "\r\n\r\n"),
                answers);
    ASSERT_EQ(answers.events.size(), 1u);
    EXPECT_TRUE(second.AtBoundary());

    // A largest frame split across reads.
    RtspReader third;
    Recorder frames;
    const Bytes large = Interleaved(0, Packet(std::string(65534, 'p')));
    for (size_t at = 0; at < large.size(); at += 1400)
        third.Feed({large.data() + at, std::min<size_t>(1400, large.size() - at)}, frames);
    ASSERT_EQ(frames.events.size(), 1u);
    EXPECT_EQ(frames.events[0].size(), std::string("frame 0 ").size() + 65535);
}

}  // namespace
