// Cameras that misbehave, played by a scripted RTSP server: silence, half an answer, error
// statuses, a connection reset mid-answer or mid-frame, RTP far faster than announced. Each run
// must end by itself with status 0, one line saying what went wrong, and the job's report row.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RtpBuilder.h"
#include "support/RunOutput.h"
#include "support/ScriptedRtspServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reply = ScriptedRtspServer::Reply;
using Request = ScriptedRtspServer::Request;

// -E for every run; the wait limit is well above it and above the 1.5 s shutdown grace.
constexpr const char* kRunSeconds = "3";
constexpr auto kWaitLimit = 40s;
constexpr auto kLatestEnd = 10s;

const char* kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\na=framerate:25\r\na=control:stream=0\r\n";
constexpr uint32_t kTicksPerFrame = 90000 / 25;
constexpr uint32_t kSsrc = 0x5ca1ab1e;

// One non-IDR slice per packet, marker set: every packet is a whole frame.
std::string RtpFrame(uint16_t sequence, uint32_t timestamp, size_t payloadBytes = 200) {
    rtp_test::Bytes payload(1 + payloadBytes, 0x9a);
    payload[0] = 0x41;  // NAL header: nal_ref_idc 2, type 1
    const rtp_test::Bytes packet = rtp_test::MakeRtp({sequence, timestamp, true, 96, kSsrc, payload});
    return std::string(packet.begin(), packet.end());
}

std::string Interleaved(const std::string& packet) { return rtp_test::InterleavedText(0, packet); }

// `count` whole interleaved frames from `first` on, `speedup` times the announced 25 fps.
std::string Frames(uint16_t first, int count, uint32_t speedup = 1) {
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += Interleaved(RtpFrame(uint16_t(first + i), uint32_t(first + i) * kTicksPerFrame / speedup));
    return bytes;
}

// A camera that answers as it should, except for `faultMethod`, which gets `fault`. PLAY
// streams `stream` after its answer.
ScriptedRtspServer::Script Camera(const std::string& faultMethod, Reply fault, Reply play = {}) {
    return [=](const Request& request) {
        if (request.method == faultMethod) return fault;
        if (request.method == "DESCRIBE")
            return Reply{200, {"Content-Type: application/sdp", "Content-Base: rtsp://127.0.0.1/media.amp/"}, kSdp};
        if (request.method == "SETUP")
            return Reply{200, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: 4711;timeout=60"}};
        if (request.method == "PLAY") {
            Reply reply = play;
            reply.headers.push_back("Session: 4711");
            return reply;
        }
        return Reply{200, {"Session: 4711"}};
    };
}

// The whole line "vidsonde: WHAT on session URL", WHAT a regular expression.
std::regex SessionLine(const std::string& what, const std::string& url) {
    static const std::regex special(R"([.?*+^$()\[\]{}|\\])");
    return std::regex("^vidsonde: " + what + " on session " + std::regex_replace(url, special, R"(\$&)") + "$");
}

struct RunResult {
    int status = -1;
    std::string output;
    Clock::duration took{};
};

RunResult RunAgainst(const ScriptedRtspServer& camera, const std::string& seconds = kRunSeconds) {
    const auto started = Clock::now();
    ChildProcess run(VidsondeArgs({"-u", camera.Url(), "-E", seconds, "127.0.0.1"}));
    RunResult result;
    result.status = run.Wait(kWaitLimit);
    result.took = Clock::now() - started;
    result.output = run.Output();
    return result;
}

// Exit status of a run in which the job delivered no frame or was given up.
constexpr int kJobFailed = 2;

// Lines about the session, without the closing line per failed job.
int SessionMessages(const std::string& output) {
    const std::string troubles = WithoutPlayingLines(output);
    return Count(troubles, "vidsonde: ") - Count(troubles, "vidsonde: job ");
}

// The checks every fault shares: ended in time with the status, the job's row, no crash text.
void ExpectOrderlyEnd(const RunResult& run, const std::string& url, int status, Clock::duration latest = kLatestEnd) {
    ASSERT_EQ(run.status, status) << run.output;
    EXPECT_LT(run.took, latest) << run.output;
    EXPECT_NE(run.output.find("Commencing shutdown of all sessions...\n"), std::string::npos) << run.output;
    const auto rows = ReportRows(run.output);
    ASSERT_EQ(rows.size(), 1u) << run.output;
    EXPECT_EQ(rows[0].url, url);
}

// ---- error statuses --------------------------------------------------------------------------

struct StatusCase {
    const char* name;
    const char* method;
    int status;
    std::vector<std::string> headers;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class CameraStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(CameraStatus, IsOneErrorLineAndTheReport) {
    const StatusCase& c = GetParam();
    ScriptedRtspServer camera(Camera(c.method, Reply{c.status, c.headers}));
    const RunResult run = RunAgainst(camera);
    ExpectOrderlyEnd(run, camera.Url(), kJobFailed);
    // The status with its reason phrase.
    EXPECT_EQ(
        CountLines(run.output, SessionLine("Error " + std::to_string(c.status) + R"( \([A-Za-z -]+\))", camera.Url())),
        1)
        << run.output;
    EXPECT_EQ(SessionMessages(run.output), 1) << run.output;
    EXPECT_EQ(Count(run.output,
                    "vidsonde: job 0, " + camera.Url() + ": no stream: camera answered " + std::to_string(c.status)),
              1)
        << run.output;
    // A status is an answer: nothing is asked again, whatever Retry-After says.
    EXPECT_EQ(Count(run.output, "Retry after"), 0) << run.output;
    EXPECT_EQ(camera.Connections(), 1);
}

const std::vector<std::string> kRetryAfter{"Retry-After: 1"};

INSTANTIATE_TEST_SUITE_P(
    Faults, CameraStatus,
    ::testing::Values(StatusCase{"Describe404", "DESCRIBE", 404, {}}, StatusCase{"Describe454", "DESCRIBE", 454, {}},
                      StatusCase{"Describe461", "DESCRIBE", 461, {}}, StatusCase{"Describe500", "DESCRIBE", 500, {}},
                      StatusCase{"Describe503", "DESCRIBE", 503, {}},
                      StatusCase{"Describe503RetryAfter", "DESCRIBE", 503, kRetryAfter},
                      StatusCase{"Setup404", "SETUP", 404, {}}, StatusCase{"Setup454", "SETUP", 454, {}},
                      StatusCase{"Setup461", "SETUP", 461, {}}, StatusCase{"Setup500", "SETUP", 500, {}},
                      StatusCase{"Setup503", "SETUP", 503, {}},
                      StatusCase{"Setup503RetryAfter", "SETUP", 503, kRetryAfter}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

// ---- broken conversations --------------------------------------------------------------------

struct BrokenCase {
    const char* name;
    const char* method;
    Reply fault;
    Reply play;
    int packetsCounted;  // the camera's whole packets, every one the analysers see
    const char* line;    // what the line about it says, a regular expression; null: no line yet
    int status;          // the run's exit status
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class BrokenCamera : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenCamera, EndsWithALineAndTheReport) {
    const BrokenCase& c = GetParam();
    ScriptedRtspServer camera(Camera(c.method, c.fault, c.play));
    const RunResult run = RunAgainst(camera);
    ExpectOrderlyEnd(run, camera.Url(), c.status);
    if (c.line != nullptr) {
        EXPECT_EQ(CountLines(run.output, SessionLine(c.line, camera.Url())), 1) << run.output;
    }
    EXPECT_EQ(SessionMessages(run.output), c.line != nullptr ? 1 : 0) << run.output;
    const auto rows = ReportRows(run.output);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].packets, unsigned(c.packetsCounted)) << run.output;
    EXPECT_EQ(rows[0].lostPackets, 0u) << run.output;
}

Reply Silent() {
    Reply reply;
    reply.raw = "";
    reply.hold = true;
    return reply;
}

Reply HalfAnswer() {
    Reply reply;
    reply.raw = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: applica";
    reply.hold = true;
    return reply;
}

Reply ResetAfter(std::string raw) {
    Reply reply;
    reply.raw = std::move(raw);
    reply.reset = true;
    reply.pause = 300ms;
    return reply;
}

// PLAY answered, 50 frames, then half of the next frame and a reset.
Reply StreamThenResetMidFrame() {
    Reply reply;
    reply.after = Frames(0, 50) + Interleaved(RtpFrame(50, 50 * kTicksPerFrame)).substr(0, 100);
    reply.pause = 300ms;
    reply.reset = true;
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenCamera,
    ::testing::Values(
        // Silence is judged as an error only after the 20 s transfer time-out (SilentCamera
        // below); a stop that comes first says that the camera never answered.
        BrokenCase{"SilentAfterConnect", "OPTIONS", Silent(), {}, 0, "No answer from the camera", kJobFailed},
        BrokenCase{"SilentOnDescribe", "DESCRIBE", Silent(), {}, 0, "No answer from the camera", kJobFailed},
        BrokenCase{"HalfAnswerToDescribe", "DESCRIBE", HalfAnswer(), {}, 0, "No answer from the camera", kJobFailed},
        // curl 56: failure receiving data.
        BrokenCase{"ResetDuringPlayAnswer",
                   "PLAY",
                   ResetAfter("RTSP/1.0 200 OK\r\nCSe"),
                   {},
                   0,
                   R"(Retry after error 56 \(Failure when receiving data from the peer\))",
                   kJobFailed},
        BrokenCase{"ResetMidInterleavedFrame",
                   "",
                   {},
                   StreamThenResetMidFrame(),
                   50,
                   R"(Retry after error 56 \(Failure when receiving data from the peer\))",
                   0}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return info.param.name; });

// A camera that stays silent after the connection is told of once its request times out.
TEST(SilentCamera, IsToldAfterTheTransferTimeOut) {
    ScriptedRtspServer camera(Camera("DESCRIBE", Silent()), 35s);
    const RunResult run = RunAgainst(camera, "23");
    ExpectOrderlyEnd(run, camera.Url(), kJobFailed, 30s);
    // curl 28: operation timed out.
    EXPECT_EQ(CountLines(run.output, SessionLine(R"(Retry after error 28 \(Timeout was reached\))", camera.Url())), 1)
        << run.output;
}

// ---- a camera far faster than it says --------------------------------------------------------

struct FloodCase {
    const char* name;
    int chunks;
    int framesPerChunk;
    std::chrono::milliseconds gap;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class FastCamera : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FastCamera, EveryPacketSentIsCounted) {
    const FloodCase& c = GetParam();
    Reply play;
    for (int i = 0; i < c.chunks; ++i)
        play.chunks.push_back(Frames(uint16_t(i * c.framesPerChunk), c.framesPerChunk, 10));
    play.chunkGap = c.gap;
    play.hold = true;
    ScriptedRtspServer camera(Camera("", {}, play));
    const RunResult run = RunAgainst(camera);
    ExpectOrderlyEnd(run, camera.Url(), 0);
    size_t total = 0;
    for (const std::string& chunk : play.chunks) total += chunk.size();
    ASSERT_EQ(camera.Streamed(), total) << "the camera could not send everything before the end";
    const unsigned sent = unsigned(c.chunks * c.framesPerChunk);
    const auto rows = ReportRows(run.output);
    ASSERT_EQ(rows.size(), 1u);
    // Every packet, the first frame's too: the counts are what came, as the analysers see it.
    EXPECT_EQ(rows[0].packets, sent) << run.output;
    EXPECT_EQ(rows[0].lostPackets, 0u) << run.output;
    // Every packet is a whole frame: none was cut short or left half-assembled.
    EXPECT_EQ(rows[0].frames, rows[0].packets) << run.output;
    EXPECT_EQ(rows[0].brokenFrames, 0u) << run.output;
    // The camera falls silent once it has sent everything, and the watchdog may restart the
    // stream before the run ends, said in a line of its own; any other message is a fault.
    const std::string troubles = WithoutPlayingLines(run.output);
    EXPECT_EQ(Count(troubles, "vidsonde: ") - Count(troubles, ": no data for 2.5 s, restarting\n"), 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Faults, FastCamera,
                         ::testing::Values(
                             // 250 frames a second for 2 s where 25 are announced, in packets 40 ms apart.
                             FloodCase{"TenTimesTheAnnouncedRate", 50, 10, 40ms},
                             // As fast as the connection takes them: 20000 frames in 1.2 s or less.
                             FloodCase{"AsFastAsTcpAllows", 100, 200, 0ms}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

}  // namespace
