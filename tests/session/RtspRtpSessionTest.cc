#include "session/RtspRtpSession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/SocketHelpers.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "rtp/RtpParser.h"
#include "support/LoopRunner.h"
#include "support/RecordingObserver.h"
#include "support/RtpBuilder.h"
#include "support/ScriptedRtspServer.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;
using rtp_test::Bytes;
using rtp_test::Interleaved;
using Reply = ScriptedRtspServer::Reply;
using Request = ScriptedRtspServer::Request;

constexpr int32_t kPayloadType = 96;

/// Records what the session hands it.
class RecordingParser : public RtpParser {
public:
    RecordingParser() : RtpParser(kPayloadType, 90000) {}
    void HandlePacket(const RtpPacket& packet) override {
        sequences.push_back(packet.Sequence());
        payloadLengths.push_back(packet.payloadLength);
        // Every datagram carries when the kernel took it. One held back is handed on after a
        // packet that arrived later than it, or once it has waited out the window.
        if (packet.arrival.tv_sec == 0 && packet.arrival.tv_nsec == 0) return;
        const bool afterALaterOne =
            lastArrival && DiffTimespec(packet.arrival, *lastArrival).FractionalMilliseconds() > 0;
        if (afterALaterOne || DiffTimespec(packet.arrival, MonotonicNow()).FractionalMilliseconds() >= kHeldMs)
            heldBack.push_back(packet.Sequence());
        lastArrival = packet.arrival;
    }
    /// Most of the default 50 ms window: a packet handed on as it arrives is never this late.
    static constexpr double kHeldMs = 40;
    std::optional<timespec> lastArrival;
    void Reset() override {
        ++resets;
        RtpParser::Reset();
    }
    std::vector<uint16_t> sequences;
    std::vector<size_t> payloadLengths;
    std::vector<uint16_t> heldBack;  // handed on with the time they arrived, after a hold
    int resets = 0;
};

/// The base packet path only: frames, losses and broken frames counted as the tool counts them.
class FrameCountingParser : public RtpParser {
public:
    FrameCountingParser() : RtpParser(kPayloadType, 90000) {}
};

// A packet of the picture at `timestamp`; the marker ends the picture.
Bytes MediaRtp(uint16_t sequence, uint32_t timestamp, bool marker) {
    return rtp_test::MakeRtp({sequence, timestamp, marker, uint8_t(kPayloadType), 7, Bytes(20, 0x41)});
}

Bytes Rtp(uint16_t sequence, size_t payloadLength = 20) {
    return rtp_test::MakeRtp({sequence, 1, false, uint8_t(kPayloadType), 7, Bytes(payloadLength, 0x41)});
}

Bytes Join(std::initializer_list<Bytes> pieces) {
    Bytes all;
    for (const Bytes& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- the interleave handler, fed directly ---------------------------------------------------

struct InterleaveCase {
    const char* name;
    Bytes delivered;
    std::vector<uint16_t> dispatched;
    uint64_t malformed;
    uint64_t rtcp;
};

class InterleaveTest : public testing::TestWithParam<InterleaveCase> {};

TEST_P(InterleaveTest, DispatchesWholeRtpFramesOnly) {
    NetworkThread thread;
    RtspRtpSession session("rtsp://127.0.0.1:1/m", "", "", &thread);
    RecordingParser parser;
    parser.Attach(&session);
    session.ReceiveInterleaved(GetParam().delivered);
    EXPECT_EQ(parser.sequences, GetParam().dispatched);
    EXPECT_EQ(session.Counters().malformed, GetParam().malformed);
    EXPECT_EQ(session.Counters().rtcp, GetParam().rtcp);
    EXPECT_EQ(session.Counters().packets, GetParam().dispatched.size());
    parser.Detach(&session);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, InterleaveTest,
    testing::Values(InterleaveCase{"OneFrame", Interleaved(0, Rtp(1)), {1}, 0, 0},
                    InterleaveCase{
                        "TwoFramesInOneDelivery", Join({Interleaved(0, Rtp(1)), Interleaved(0, Rtp(2))}), {1, 2}, 0, 0},
                    // RTCP shares the connection on the odd channel of the pair.
                    InterleaveCase{"RtcpChannel", Join({Interleaved(1, Rtp(1)), Interleaved(0, Rtp(2))}), {2}, 0, 1},
                    InterleaveCase{"LengthBeyondDelivered", Interleaved(0, Rtp(1), 200), {}, 1, 0},
                    InterleaveCase{"LengthBeyondDeliveredAfterAGoodOne",
                                   Join({Interleaved(0, Rtp(1)), Interleaved(0, Rtp(2), 65535)}),
                                   {1},
                                   1,
                                   0},
                    InterleaveCase{"NoDollar", Join({Bytes{'R'}, Interleaved(0, Rtp(1))}), {}, 1, 0},
                    InterleaveCase{"CutHeader", Bytes{'$', 0, 0}, {}, 1, 0},
                    InterleaveCase{"ShorterThanAnRtpHeader", Interleaved(0, Bytes(8, 0x80)), {}, 1, 0},
                    InterleaveCase{"EmptyFrame", Interleaved(0, {}), {}, 1, 0},
                    InterleaveCase{"NothingDelivered", {}, {}, 0, 0}),
    [](const testing::TestParamInfo<InterleaveCase>& info) { return info.param.name; });

TEST(RtspRtpSessionTest, KeepAliveRunsAtEightyPercentOfAShortTimeout) {
    EXPECT_EQ(RtspRtpSession::KeepAliveIntervalMs(std::nullopt), 50'000u);
    EXPECT_EQ(RtspRtpSession::KeepAliveIntervalMs(60), 48'000u);
    EXPECT_EQ(RtspRtpSession::KeepAliveIntervalMs(10), 8'000u);
    EXPECT_EQ(RtspRtpSession::KeepAliveIntervalMs(3600), 50'000u);
    EXPECT_EQ(RtspRtpSession::KeepAliveIntervalMs(1), RtspRtpSession::kMinKeepAliveMs);
}

TEST(RtspRtpSessionTest, SetTransportTakesTheRtspKindsOnly) {
    NetworkThread thread;
    RtspRtpSession session("rtsp://127.0.0.1:1/m", "", "", &thread);
    for (int kind : {1, 2, 5, 8}) EXPECT_TRUE(session.SetTransport(StreamTransport(kind))) << kind;
    for (int kind : {0, 3, 4, 6, 7, 9, -1}) EXPECT_FALSE(session.SetTransport(StreamTransport(kind))) << kind;
    EXPECT_EQ(session.Transport(), StreamTransport::HttpCommands);
    EXPECT_EQ(Name(RtspState::TeardownPending), std::string("TeardownPending"));
}

// ---- against a scripted server ------------------------------------------------------------

const char* kSdp = "v=0\r\ns=scripted\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n";

// The Transport request header's client_port pair, echoed as a unicast answer.
std::string EchoUnicast(const Request& request) {
    const std::string asked = request.Header("Transport");
    const size_t at = asked.find("client_port=");
    return "Transport: RTP/AVP;unicast;" + asked.substr(at) + ";server_port=6970-6971";
}

/// A scripted answer to each method; SETUP answers are given by the test.
Reply Answer(const Request& request, std::vector<std::string> setupHeaders, std::string after = {},
             std::vector<std::string> describeHeaders = {}) {
    if (request.method == "DESCRIBE") return Reply{200, describeHeaders, kSdp};
    if (request.method == "SETUP") return Reply{200, setupHeaders};
    if (request.method == "PLAY") return Reply{200, {"Session: 42"}, {}, after};
    return Reply{200,
                 request.method == "OPTIONS" ? std::vector<std::string>{} : std::vector<std::string>{"Session: 42"}};
}

/// A session with a recording parser on a running loop; the test's own thread only waits.
class ScriptedSessionTest : public testing::Test {
protected:
    void Start(const std::string& url, StreamTransport transport, int32_t reorderWindowMs = -1) {
        session = new RtspRtpSession(url, "user", "secret", &thread);
        session->SetTransport(transport);
        session->SetReorderWindowMs(reorderWindowMs);
        session->SetObserver(&observer);
        parser.Attach(session);
        session->Start();
        runner.Start();
    }
    void TearDown() override {
        runner.RunOnLoop([this] {
            if (session != nullptr) {
                parser.Detach(session);
                delete session;
            }
        });
        runner.Finish();
    }
    template <class T>
    T OnLoop(std::function<T()> read) {
        T value{};
        runner.RunOnLoop([&] { value = read(); });
        return value;
    }
    bool Await(std::function<bool()> done, std::chrono::milliseconds limit = 5s) {
        return runner.WaitUntil(done, limit);
    }
    int Note(int& counter) { return runner.Note(counter); }

    NetworkThread thread;
    LoopRunner runner{thread};
    RtspRtpSession* session = nullptr;
    RecordingParser parser;
    int startedCount = 0, endedCount = 0, releasedCount = 0, errorCount = 0;
    int lastCurlCode = 0;
    bool retryOnError = false;
    RecordingObserver observer = [this] {
        RecordingObserver made;
        made.started = [this](Session&) { Note(startedCount); };
        made.ended = [this](Session&) { Note(endedCount); };
        made.released = [this](Session&) {
            parser.Detach(session);
            session = nullptr;  // the loop deletes it
            Note(releasedCount);
        };
        made.error = [this](Session& reporter) {
            lastCurlCode = reporter.LastCurlCode();
            Note(errorCount);
            return retryOnError;
        };
        return made;
    }();
};

struct ControlCase {
    const char* name;
    const char* contentBase;  // null: the answer has none
    const char* control;
    const char* streamUri;  // "URL" stands for the session URL
};

class ControlUrlTest : public ScriptedSessionTest, public testing::WithParamInterface<ControlCase> {};

TEST_P(ControlUrlTest, JoinsBaseAndControl) {
    const ControlCase& c = GetParam();
    ScriptedRtspServer server([&](const Request& request) {
        if (request.method != "DESCRIBE")
            return Answer(request, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: 42"});
        std::string sdp =
            "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:" + std::string(c.control) + "\r\n";
        std::vector<std::string> headers;
        if (c.contentBase) headers.push_back("Content-Base: " + std::string(c.contentBase));
        return Reply{200, headers, sdp};
    });
    Start(server.Url(), StreamTransport::RtspInterleaved);
    ASSERT_TRUE(Await([&] { return startedCount == 1; })) << testing::PrintToString(server.Methods());

    std::string expected = c.streamUri;
    if (expected.rfind("URL", 0) == 0) expected = server.Url() + expected.substr(3);
    const std::string base = c.contentBase ? c.contentBase : server.Url();
    const auto requests = server.Requests();
    ASSERT_EQ(server.Methods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}));
    EXPECT_EQ(requests[2].uri, expected);
    EXPECT_EQ(requests[3].uri, base);
    EXPECT_EQ(requests[2].Header("Transport"), RtspRtpSession::kInterleavedTransport);
    EXPECT_EQ(requests[2].Header("Blocksize"), "65535");
    EXPECT_EQ(parser.resets, 1) << "PLAY resets the media's parser";
}

INSTANTIATE_TEST_SUITE_P(
    Controls, ControlUrlTest,
    testing::Values(ControlCase{"BaseWithSlash", "rtsp://127.0.0.1:1/m/", "stream=0", "rtsp://127.0.0.1:1/m/stream=0"},
                    ControlCase{"BaseWithoutSlash", "rtsp://127.0.0.1:1/m", "stream=0",
                                "rtsp://127.0.0.1:1/m/stream=0"},
                    ControlCase{"SlashOnBoth", "rtsp://127.0.0.1:1/m/", "/s", "rtsp://127.0.0.1:1/m/s"},
                    ControlCase{"Star", "rtsp://127.0.0.1:1/m/", "*", "rtsp://127.0.0.1:1/m/"},
                    ControlCase{"Absolute", "rtsp://127.0.0.1:1/m/", "rtsp://127.0.0.1:2/x", "rtsp://127.0.0.1:2/x"},
                    ControlCase{"NoContentBase", nullptr, "stream=0", "URL/stream=0"}),
    [](const testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

class ClosedConnectionTest : public ScriptedSessionTest, public testing::WithParamInterface<int> {};

// The camera sends three frames after the PLAY answer (in the same segment, or 100 ms later),
// then closes the connection: the RTP frames reach the parser, the RTCP one does not, and the
// close is a failure with retry, without a RECEIVE that would dial a new connection.
TEST_P(ClosedConnectionTest, DeliversTheFramesThenFailsWithRetry) {
    const std::string frames = Text(Join({Interleaved(0, Rtp(1)), Interleaved(1, Rtp(99)), Interleaved(0, Rtp(2))}));
    ScriptedRtspServer server([&](const Request& request) {
        Reply reply = Answer(request, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: 42"}, frames);
        reply.close = request.method == "PLAY";
        reply.pause = std::chrono::milliseconds(GetParam());
        return reply;
    });
    retryOnError = true;
    Start(server.Url(), StreamTransport::RtspInterleaved);
    ASSERT_TRUE(Await([&] { return errorCount == 1; })) << testing::PrintToString(server.Methods());
    EXPECT_EQ(OnLoop<std::vector<uint16_t>>([&] { return parser.sequences; }), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(lastCurlCode, CURLE_GOT_NOTHING);
    EXPECT_EQ(OnLoop<SessionState>([&] { return session->State(); }), SessionState::Recovering);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.Connections(), 1);

    // Stopped while waiting for the retry, it still tells the camera on a new connection.
    EXPECT_FALSE(OnLoop<bool>([&] { return session->Stop(); }));
    ASSERT_TRUE(Await([&] { return endedCount == 1; }));
    const auto requests = server.Requests();
    EXPECT_EQ(requests.back().method, "TEARDOWN");
    EXPECT_EQ(requests.back().Header("Session"), "42");
    EXPECT_EQ(requests.back().uri, server.Url());
}

INSTANTIATE_TEST_SUITE_P(FramesAfterPlay, ClosedConnectionTest, testing::Values(0, 100));

struct LoginCase {
    const char* name;
    std::vector<std::string> challenges;  // WWW-Authenticate headers of the 401
    std::vector<std::string> answer;      // pieces the Authorization header must hold
};

class LoginTest : public ScriptedSessionTest, public testing::WithParamInterface<LoginCase> {};

// The camera asks for a login on DESCRIBE; the session answers with the strongest scheme it was
// offered. (The digest's arithmetic is libcurl's; the test sees which scheme and options it took.)
TEST_P(LoginTest, AnswersTheStrongestChallenge) {
    const LoginCase& c = GetParam();
    ScriptedRtspServer server([&](const Request& request) {
        if (request.method == "DESCRIBE" && request.Header("Authorization").empty()) return Reply{401, c.challenges};
        return Answer(request, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: 42"});
    });
    Start(server.Url(), StreamTransport::RtspInterleaved);
    ASSERT_TRUE(Await([&] { return startedCount == 1; })) << testing::PrintToString(server.Methods());
    const auto requests = server.Requests();
    ASSERT_GE(requests.size(), 3u);
    const std::string login = requests[2].Header("Authorization");
    for (const std::string& piece : c.answer) {
        EXPECT_NE(login.find(piece), std::string::npos) << piece << " in " << login;
    }
    EXPECT_EQ(errorCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, LoginTest,
    testing::Values(
        // "user:secret" in Base64.
        LoginCase{"Basic", {"WWW-Authenticate: Basic realm=\"cam\""}, {"Basic dXNlcjpzZWNyZXQ="}},
        LoginCase{"DigestWithoutQop",
                  {"WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\""},
                  {"Digest ", "username=\"user\"", "realm=\"cam\"", "nonce=\"n1\"", "response=\""}},
        LoginCase{"DigestWithQop",
                  {"WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\""},
                  {"Digest ", "qop=auth", "nc=00000001", "cnonce=\""}},
        LoginCase{"DigestSha256",
                  {"WWW-Authenticate: Digest realm=\"cam\", nonce=\"n3\", qop=\"auth\", algorithm=SHA-256"},
                  {"Digest ", "algorithm=SHA-256", "qop=auth"}},
        LoginCase{"BasicAndDigestOffered",
                  {"WWW-Authenticate: Basic realm=\"cam\"", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n4\""},
                  {"Digest ", "nonce=\"n4\""}}),
    [](const testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

// Some cameras put a bare CR LF between interleaved frames. The stray bytes are skipped and the
// stream goes on: every frame reaches the parser, and no failure is reported.
TEST_F(ScriptedSessionTest, StrayBytesBetweenInterleavedFramesAreSkipped) {
    const std::string frames = Text(Join({Interleaved(0, Rtp(1)), Bytes{'\r', '\n'}, Interleaved(0, Rtp(2)),
                                          Bytes{'\r', '\n'}, Interleaved(0, Rtp(3))}));
    ScriptedRtspServer server([&](const Request& request) {
        Reply reply = Answer(request, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: 42"}, frames);
        reply.pause = std::chrono::milliseconds(100);
        return reply;
    });
    Start(server.Url(), StreamTransport::RtspInterleaved);
    ASSERT_TRUE(Await([&] { return startedCount == 1; }));
    std::vector<uint16_t> sequences;
    for (int polls = 0; polls < 50 && sequences.size() < 3; ++polls) {
        std::this_thread::sleep_for(100ms);
        sequences = OnLoop<std::vector<uint16_t>>([&] { return parser.sequences; });
    }
    EXPECT_EQ(sequences, (std::vector<uint16_t>{1, 2, 3}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(errorCount, 0) << "curl " << lastCurlCode;
    EXPECT_EQ(OnLoop<SessionState>([&] { return session->State(); }), SessionState::Streaming);
}

// The camera thinks 150 ms before it answers SETUP: that round trip is at least as long, and
// each of the three is measured.
TEST_F(ScriptedSessionTest, SetUpRoundTripsAreTimed) {
    ScriptedRtspServer server([&](const Request& request) {
        if (request.method == "SETUP") std::this_thread::sleep_for(150ms);
        return Answer(request, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: 42"},
                      Text(Interleaved(0, Rtp(1))));
    });
    const timespec before = MonotonicNow();
    Start(server.Url(), StreamTransport::RtspInterleaved);
    ASSERT_TRUE(Await([&] { return startedCount == 1; }));
    const TimespecDiff whole = DiffTimespec(before, MonotonicNow());
    const RtspTimings timings = OnLoop<RtspTimings>([&] { return session->Timings(); });
    // Measured (-1 is "none"), each a real round trip, together no longer than the set-up.
    EXPECT_GT(timings.describeUs, 0);
    EXPECT_GE(timings.setupUs, 150000);
    EXPECT_GT(timings.playUs, 0);
    EXPECT_LE(timings.describeUs + timings.setupUs + timings.playUs,
              whole.seconds * 1000000 + whole.nanoseconds / 1000);
}

TEST_F(ScriptedSessionTest, UnicastAnswerThatDoesNotEchoTheClientPortsReleases) {
    ScriptedRtspServer server([](const Request& request) {
        return Answer(request, {"Transport: RTP/AVP;unicast;client_port=1-2;server_port=6970-6971", "Session: 42"});
    });
    Start(server.Url(), StreamTransport::UdpUnicast);
    ASSERT_TRUE(Await([&] { return releasedCount == 1; }));
    // The server's session exists after SETUP: releasing ends it.
    EXPECT_EQ(server.Methods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "TEARDOWN"}));
    const std::string asked = server.Requests().at(2).Header("Transport");
    EXPECT_EQ(asked.rfind("RTP/AVP;unicast;client_port=", 0), 0u) << asked;
}

// A failed PLAY over UDP: the retry will set the stream up afresh, so the socket pair goes now
// (a multicast SETUP of the retry would otherwise find one and give up for good).
TEST_F(ScriptedSessionTest, FailedPlayOverUdpDropsTheSocketPairUntilTheRetry) {
    ScriptedRtspServer server([](const Request& request) {
        if (request.method == "PLAY") return Reply{500};
        if (request.method == "SETUP") return Reply{200, {EchoUnicast(request), "Session: 42"}};
        return Answer(request, {});
    });
    retryOnError = true;
    Start(server.Url(), StreamTransport::UdpUnicast);
    ASSERT_TRUE(Await([&] { return errorCount == 1; })) << testing::PrintToString(server.Methods());
    EXPECT_EQ(OnLoop<SessionState>([&] { return session->State(); }), SessionState::Recovering);
    EXPECT_TRUE(OnLoop<bool>([&] { return session->SocketPair() == nullptr; }));
}

struct MulticastCase {
    const char* name;
    const char* transport;
};

class MulticastAnswerTest : public ScriptedSessionTest, public testing::WithParamInterface<MulticastCase> {};

// Nothing is joined or bound for an answer the session cannot use.
TEST_P(MulticastAnswerTest, ReleasesWithoutBinding) {
    ScriptedRtspServer server([this](const Request& request) {
        return Answer(request, {std::string("Transport: ") + GetParam().transport, "Session: 42"});
    });
    Start(server.Url(), StreamTransport::UdpMulticast);
    ASSERT_TRUE(Await([&] { return releasedCount == 1; }));
    EXPECT_EQ(server.Methods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "TEARDOWN"}));
    EXPECT_EQ(server.Requests().at(2).Header("Transport"), "RTP/AVP;multicast");
}

INSTANTIATE_TEST_SUITE_P(Answers, MulticastAnswerTest,
                         testing::Values(MulticastCase{"NoPort", "RTP/AVP;multicast;destination=224.3.0.1;ttl=1"},
                                         MulticastCase{"NoDestination", "RTP/AVP;multicast;port=5000-5001;ttl=1"},
                                         MulticastCase{"BrokenPort", "RTP/AVP;multicast;destination=224.3.0.1;port=x"},
                                         MulticastCase{"NoTransport", "RTP/AVP;multicast"}),
                         [](const testing::TestParamInfo<MulticastCase>& info) { return info.param.name; });

// Over UDP: keep-alives at 80% of the announced timeout; the renewal's body does not stall the
// requests after it.
TEST_F(ScriptedSessionTest, UdpKeepAliveRenewAndTeardown) {
    ScriptedRtspServer server([](const Request& request) {
        if (request.method == "SETUP") return Reply{200, {EchoUnicast(request), "Session: 42;timeout=2"}};
        return Answer(request, {});
    });
    auto count = [&](const std::string& method) {
        int n = 0;
        for (const std::string& m : server.Methods()) n += m == method;
        return n;
    };
    Start(server.Url(), StreamTransport::UdpUnicast);
    ASSERT_TRUE(Await([&] { return startedCount == 1; }));
    EXPECT_EQ(OnLoop<uint32_t>([&] { return session->KeepAliveMs(); }), 1600u);
    ASSERT_NE(OnLoop<const RtpSocketPair*>([&] { return session->SocketPair(); }), nullptr);

    EXPECT_TRUE(OnLoop<bool>([&] { return session->Renew(); }));
    ASSERT_TRUE(WaitFor([&] { return count("SET_PARAMETER") == 1; }, 3s));
    for (const Request& request : server.Requests()) {
        if (request.method == "SET_PARAMETER") {
            EXPECT_EQ(request.body, "Renew-Stream: yes\r\n");
        }
    }

    ASSERT_TRUE(WaitFor([&] { return count("OPTIONS") >= 2; }, 4s)) << "a keep-alive while playing";
    const int optionsBefore = count("OPTIONS");
    ASSERT_TRUE(WaitFor([&] { return count("OPTIONS") > optionsBefore; }, 4s)) << "and the next one";
    EXPECT_EQ(OnLoop<RtspState>([&] { return session->CurrentRtspState(); }), RtspState::Playing);
    EXPECT_EQ(releasedCount, 0);

    EXPECT_FALSE(OnLoop<bool>([&] { return session->Stop(); }));
    ASSERT_TRUE(Await([&] { return endedCount == 1; }));
    EXPECT_EQ(server.Methods().back(), "TEARDOWN");
    EXPECT_EQ(OnLoop<const RtpSocketPair*>([&] { return session->SocketPair(); }), nullptr);
}

struct SwapCase {
    const char* name;
    int32_t reorderWindowMs;
    std::vector<uint16_t> sent;      // three packets a picture, the marker on every third
    std::vector<uint16_t> handed;    // what the parsers get, in order
    std::vector<uint16_t> heldBack;  // handed on later than they arrived, with their arrival time
    uint64_t frames;
    uint64_t brokenFrames;
    uint64_t lostPackets;
};

class UdpReorderTest : public ScriptedSessionTest, public testing::WithParamInterface<SwapCase> {
protected:
    void TearDown() override {
        runner.RunOnLoop([this] {
            if (session != nullptr) frames.Detach(session);
        });
        ScriptedSessionTest::TearDown();
        SetReceiveBufferSize(0);
    }
    /// Starts a unicast stream from a scripted camera; the port its RTP goes to.
    uint16_t StartUdp(const ScriptedRtspServer& server, int32_t reorderWindowMs) {
        Start(server.Url(), StreamTransport::UdpUnicast, reorderWindowMs);
        runner.RunOnLoop([&] { frames.Attach(session); });
        if (!Await([&] { return startedCount == 1; })) return 0;
        return OnLoop<uint16_t>([&] { return session->SocketPair()->RtpPort(); });
    }
    std::vector<uint16_t> Handed() {
        return OnLoop<std::vector<uint16_t>>([&] { return parser.sequences; });
    }
    FrameCountingParser frames;
};

/// Sends RTP packets to a local port, as a camera would.
class RtpSender {
public:
    explicit RtpSender(uint16_t port) : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~RtpSender() { close(fd); }
    RtpSender(const RtpSender&) = delete;
    RtpSender& operator=(const RtpSender&) = delete;
    bool Send(const Bytes& packet) {
        return sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               ssize_t(packet.size());
    }

private:
    int fd;
    sockaddr_in to{};
};

ScriptedRtspServer::Script UnicastCamera() {
    return [](const Request& request) {
        if (request.method == "SETUP") return Reply{200, {EchoUnicast(request), "Session: 42"}};
        return Answer(request, {});
    };
}

// Pictures of three packets over UDP from a local sender. The window puts a swapped pair back,
// so no picture breaks; without it the swap breaks one although nothing was lost. A packet
// after a real loss waits the window and then goes on, also when no further packet comes.
TEST_P(UdpReorderTest, PicturesBreakOnlyWhereDataWasLost) {
    const SwapCase& c = GetParam();
    ScriptedRtspServer server(UnicastCamera());
    const uint16_t port = StartUdp(server, c.reorderWindowMs);
    ASSERT_NE(port, 0) << testing::PrintToString(server.Methods());
    RtpSender sender(port);
    for (const uint16_t sequence : c.sent) {
        const uint32_t picture = (sequence - 1) / 3;
        ASSERT_TRUE(sender.Send(MediaRtp(sequence, 3000 * (picture + 1), sequence % 3 == 0)));
    }

    std::vector<uint16_t> handed;
    for (int polls = 0; polls < 50 && handed.size() < c.handed.size(); ++polls) {
        std::this_thread::sleep_for(20ms);
        handed = Handed();
    }
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(OnLoop<std::vector<uint16_t>>([&] { return parser.heldBack; }), c.heldBack);
    const StreamStatistics statistics = OnLoop<StreamStatistics>([&] { return *frames.Statistics(); });
    EXPECT_EQ(statistics.frames, c.frames);
    EXPECT_EQ(statistics.brokenFrames, c.brokenFrames);
    EXPECT_EQ(statistics.lostPackets, c.lostPackets);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, UdpReorderTest,
    testing::Values(SwapCase{"SwapInDefaultWindow",
                             -1,
                             {1, 2, 3, 4, 6, 5, 7, 8, 9, 10, 11, 12},
                             {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                             {6},
                             4,
                             0,
                             0},
                    SwapCase{"SwapWithWindowOff",
                             0,
                             {1, 2, 3, 4, 6, 5, 7, 8, 9, 10, 11, 12},
                             {1, 2, 3, 4, 6, 5, 7, 8, 9, 10, 11, 12},
                             {},
                             3,
                             1,
                             0},
                    SwapCase{"LossReleasedByTheTimer", -1, {1, 2, 3, 4, 6}, {1, 2, 3, 4, 6}, {6}, 1, 1, 1}),
    [](const testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

// A burst into a tiny receive buffer: whatever the kernel dropped shows in the media's statistics
// as drops in this host, exactly what was sent and never arrived. The kernel tells the count
// with the next datagram queued, so a last packet follows until one arrives.
TEST_F(UdpReorderTest, KernelDropsReachTheMediaStatistics) {
    constexpr uint16_t kBurst = 2000;
    SetReceiveBufferSize(4096);
    ScriptedRtspServer server(UnicastCamera());
    const uint16_t port = StartUdp(server, -1);
    ASSERT_NE(port, 0) << testing::PrintToString(server.Methods());
    RtpSender sender(port);
    for (uint16_t sequence = 1; sequence <= kBurst; ++sequence)
        ASSERT_TRUE(sender.Send(MediaRtp(sequence, 3000 * sequence, true)));
    uint16_t sent = kBurst;
    auto lastArrived = [&] {
        const std::vector<uint16_t> handed = Handed();
        return !handed.empty() && handed.back() > kBurst;
    };
    for (int tries = 0; tries < 20 && !lastArrived(); ++tries) {
        std::this_thread::sleep_for(100ms);
        ++sent;
        ASSERT_TRUE(sender.Send(MediaRtp(sent, 3000 * sent, true)));
    }
    for (int polls = 0; polls < 20 && !lastArrived(); ++polls) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(lastArrived());

    const size_t arrived = Handed().size();
    const StreamStatistics statistics = OnLoop<StreamStatistics>([&] { return *frames.Statistics(); });
    EXPECT_EQ(statistics.kernelDrops, uint64_t(sent) - arrived);
    EXPECT_EQ(OnLoop<uint64_t>([&] { return session->Counters().kernelDrops; }), statistics.kernelDrops);
}

}  // namespace
