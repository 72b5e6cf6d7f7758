// What a stream's timing and picture tell beyond its counts, each fault made by the test camera
// and held against the camera's own log of what it did: timestamps that jump, a frame rate
// declared wrong, long key-frame intervals, B-frames, the camera's clock in its sender reports,
// and frozen pictures. A clean camera gets no finding at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/MetricsScrape.h"
#include "support/MonitorRun.h"
#include "support/RtpCapture.h"
#include "support/SplitRun.h"
#include "support/TemporaryDirectory.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One frame at the camera's 25 fps: how far a step measured from frame to frame may be from the
// jump the camera made (the frame's own step is in it).
constexpr double kFrameMs = 40;

struct CaseRun {
    SplitRun run;
    json stream;               // the stream line of the results
    std::vector<json> events;  // event lines, in order
    const TestCam* camera = nullptr;

    std::string Findings() const {
        const size_t at = run.out.find("\nFindings\n");
        return at == std::string::npos ? std::string() : run.out.substr(at);
    }
    std::string Context() const {
        return run.out.substr(run.out.size() > 3000 ? run.out.size() - 3000 : 0) + run.err + camera->Output();
    }
};

/// The number after `word` in the camera's first line that starts with `prefix`; NaN when none.
double FromLog(const TestCam& camera, const std::string& prefix, const std::string& word) {
    for (const std::string& line : camera.Lines(prefix)) {
        const size_t at = line.find(word);
        if (at != std::string::npos) return std::strtod(line.c_str() + at + word.size(), nullptr);
    }
    return std::nan("");
}

struct Case {
    const char* name;
    std::vector<std::string> camera;
    std::vector<std::string> options;  // vidsonde's, before the host
    std::string query;                 // the stream's URL query; empty: the default stream
    int seconds;
    std::function<void(const CaseRun&)> check;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

CaseRun RunCase(const Case& c, const TestCam& camera) {
    const std::string directory = std::filesystem::temp_directory_path() / ("vidsonde-diag-" + std::string(c.name));
    std::filesystem::create_directories(directory);
    const std::string results = directory + "/results.jsonl";
    std::vector<std::string> args = {
        "-x", std::to_string(camera.rtspPort()), "-E", std::to_string(c.seconds), "--json", results};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (!c.query.empty()) args.insert(args.end(), {"-u", camera.RtspUrl(c.query)});
    args.push_back("127.0.0.1");
    CaseRun run;
    run.camera = &camera;
    run.run = RunVidsondeSplit(args, std::chrono::seconds(c.seconds + 30));
    std::ifstream in(results);
    for (std::string line; std::getline(in, line);) {
        const json object = json::parse(line, nullptr, false);
        if (object.is_discarded()) continue;
        if (object.value("type", "") == "stream") run.stream = object;
        if (object.value("type", "") == "event") run.events.push_back(object);
    }
    std::filesystem::remove_all(directory);
    return run;
}

/// The frozen period the camera logged: from its "frozen after" to its "unfrozen after" line.
double LoggedFrozenSeconds(const TestCam& camera) {
    return FromLog(camera, "testcam: unfrozen after", "after ") - FromLog(camera, "testcam: frozen after", "after ");
}

void ExpectOneFrozenPeriodAsLogged(const CaseRun& r) {
    const double logged = LoggedFrozenSeconds(*r.camera);
    ASSERT_FALSE(std::isnan(logged)) << r.Context();
    EXPECT_EQ(r.stream["frozen"]["periods"], 1) << r.Context();
    EXPECT_NEAR(r.stream["frozen"]["seconds"].get<double>(), logged, 1.0) << r.Context();
    // Told when it froze and when it moved again.
    ASSERT_EQ(r.events.size(), 2u) << r.Context();
    EXPECT_EQ(r.events[0]["event"], "frozen");
    EXPECT_EQ(r.events[0]["state"], "start");
    EXPECT_EQ(r.events[1]["state"], "end");
    EXPECT_NEAR(r.events[1]["duration_s"].get<double>(), logged, 1.0);
    EXPECT_NE(r.run.err.find(": picture frozen, unchanged for"), std::string::npos) << r.run.err;
    EXPECT_NE(r.Findings().find("picture frozen for"), std::string::npos) << r.Findings();
}

// B pictures come before pictures they follow in presentation order: out of order, not back.
void ExpectBFramesAsLogged(const CaseRun& r) {
    ASSERT_TRUE(r.camera->WaitForLine("testcam: frames session=", 5s)) << r.Context();
    const double reordered = FromLog(*r.camera, "testcam: frames session=", "reordered=");
    const json& t = r.stream["timestamps"];
    // The camera counts from its PLAY to the session's end; the ends differ by a frame or two.
    EXPECT_NEAR(t["out_of_order"].get<double>(), reordered, 3) << t;
    EXPECT_GT(t["out_of_order"].get<double>(), 50) << t;
    EXPECT_EQ(t["backward"], 0) << t;
    EXPECT_EQ(t["forward_jumps"], 0) << t;
    EXPECT_NE(r.Findings().find("out of presentation order (B-frames)"), std::string::npos) << r.Findings();
}

const Case kCases[] = {
    {"TimestampsGoBack",
     {"--ts-jump=-1200@3"},
     {},
     "",
     7,
     [](const CaseRun& r) {
         ASSERT_EQ(r.camera->Lines("testcam: timestamps jumped -1200 ms").size(), 1u) << r.Context();
         const json& t = r.stream["timestamps"];
         EXPECT_EQ(t["backward"], 1) << t;
         EXPECT_EQ(t["forward_jumps"], 0) << t;
         EXPECT_NEAR(t["worst_backward_ms"].get<double>(), 1200, kFrameMs + 1) << t;
         EXPECT_NE(r.Findings().find("127.0.0.1: RTP timestamps went back once (worst 1"), std::string::npos)
             << r.Findings();
     }},
    {"TimestampsJumpAhead",
     {"--ts-jump", "2000@3"},
     {},
     "",
     7,
     [](const CaseRun& r) {
         ASSERT_EQ(r.camera->Lines("testcam: timestamps jumped 2000 ms").size(), 1u) << r.Context();
         const json& t = r.stream["timestamps"];
         EXPECT_EQ(t["forward_jumps"], 1) << t;
         EXPECT_EQ(t["backward"], 0) << t;
         EXPECT_NEAR(t["worst_forward_ms"].get<double>(), 2000, kFrameMs + 1) << t;
         EXPECT_NE(r.Findings().find("RTP timestamps jumped ahead once"), std::string::npos) << r.Findings();
     }},
    {"FrameRateDeclaredWrong",
     {"--declared-fps", "30"},
     {},
     "",
     6,
     [](const CaseRun& r) {
         const double declared = FromLog(*r.camera, "testcam: declared framerate", "framerate ");
         const json& t = r.stream["timestamps"];
         EXPECT_EQ(t["declared_fps"].get<double>(), declared) << t;
         EXPECT_EQ(t["declared_by"], "sdp");
         EXPECT_NEAR(t["timestamp_fps"].get<double>(), 25, 0.1) << t;
         EXPECT_EQ(t["forward_jumps"], 0) << "a wrong declaration makes no jumps";
         EXPECT_NE(r.Findings().find("declares 30 fps (SDP), sends 25.0 fps"), std::string::npos) << r.Findings();
     }},
    {"NoFindingsWhenAskedNot",
     {"--declared-fps", "30"},
     {"--no-findings"},
     "",
     5,
     [](const CaseRun& r) {
         EXPECT_EQ(r.stream["timestamps"]["declared_fps"], 30);
         EXPECT_EQ(r.Findings(), "");
     }},
    // The camera is asked for a key frame every 100 frames: 4 s at 25 fps.
    {"LongKeyFrameInterval",
     {},
     {"--max-gop", "3"},
     "videocodec=h264&videokeyframeinterval=100",
     14,
     [](const CaseRun& r) {
         const json& g = r.stream["gop"];
         EXPECT_EQ(g["interval_frames_mean"].get<double>(), 100) << g;
         EXPECT_EQ(g["interval_frames_max"].get<double>(), 100) << g;
         EXPECT_NEAR(g["interval_s_mean"].get<double>(), 4.0, kFrameMs / 1000) << g;
         EXPECT_EQ(r.run.status, 3) << r.Context();
         EXPECT_NE(r.run.err.find("misses --max-gop 3 ("), std::string::npos) << r.run.err;
         EXPECT_NE(r.Findings().find("key frame every 4.0 s"), std::string::npos) << r.Findings();
     }},
    {"BFramesH264", {"--b-frames", "2", "--count-frames"}, {}, "", 6, ExpectBFramesAsLogged},
    {"BFramesH265", {"--b-frames", "2", "--count-frames"}, {"-e", "h265"}, "", 6, ExpectBFramesAsLogged},
    {"NoSenderReports",
     {"--no-sender-reports"},
     {},
     "",
     16,
     [](const CaseRun& r) {
         EXPECT_TRUE(r.camera->Lines("testcam: sender report ntp=").empty());
         EXPECT_EQ(r.stream["camera_clock"]["sender_reports"], 0) << r.stream["camera_clock"];
         EXPECT_NE(r.Findings().find("127.0.0.1: no RTCP sender reports in 16 s"), std::string::npos) << r.Findings();
     }},
    {"CameraClockAhead",
     {"--sr-wall-offset", "2500"},
     {},
     "",
     8,
     [](const CaseRun& r) {
         const json& c = r.stream["camera_clock"];
         ASSERT_FALSE(r.camera->Lines("testcam: sender report ntp=").empty()) << r.Context();
         EXPECT_EQ(FromLog(*r.camera, "testcam: sender report ntp=", "offset_ms="), 2500);
         // The report's way over loopback is in the figure: at most a few ms less.
         EXPECT_LE(c["offset_ms"].get<double>(), 2501) << c;
         EXPECT_GE(c["offset_ms"].get<double>(), 2480) << c;
         EXPECT_NE(r.Findings().find("camera clock 2.5 s ahead of ours"), std::string::npos) << r.Findings();
     }},
    {"CameraClockSteps",
     {"--sr-wall-step", "2100@5"},
     {},
     "",
     14,
     [](const CaseRun& r) {
         ASSERT_EQ(r.camera->Lines("testcam: sender report clock stepped 2100 ms").size(), 1u) << r.Context();
         const json& c = r.stream["camera_clock"];
         EXPECT_EQ(c["steps"], 1) << c;
         ASSERT_EQ(c["step_list"].size(), 1u) << c;
         EXPECT_NEAR(c["step_list"][0]["size_ms"].get<double>(), 2100, 5) << c;
         EXPECT_NE(r.Findings().find("stepped +2.1 s at "), std::string::npos) << r.Findings();
         // Told as it happened, too.
         ASSERT_EQ(r.events.size(), 1u) << r.Context();
         EXPECT_EQ(r.events[0]["event"], "clock_step");
         EXPECT_NEAR(r.events[0]["size_ms"].get<double>(), 2100, 5);
         EXPECT_NE(r.run.err.find(": camera clock stepped +2.1"), std::string::npos) << r.run.err;
     }},
    // Over a minute: the camera's wall clock in its sender reports runs slow.
    {"CameraClockDrift",
     {"--sr-wall-ppm", "-300"},
     {},
     "",
     62,
     [](const CaseRun& r) {
         const json& c = r.stream["camera_clock"];
         ASSERT_FALSE(c["drift_ppm"].is_null()) << c;
         EXPECT_NEAR(c["drift_ppm"].get<double>(), -300, 10) << c;
         EXPECT_NE(r.Findings().find("ppm slow"), std::string::npos) << r.Findings();
     }},
    // The same key frame again and again; key frames come every 5 frames, so the check sees it
    // within a fifth of a second.
    {"FrozenRepeatedKeyFrame",
     {"--freeze-after", "3", "--freeze-for", "8"},
     {"--frozen-after", "3"},
     "videocodec=h264&videokeyframeinterval=5",
     15,
     ExpectOneFrozenPeriodAsLogged},
    {"FrozenRepeatedJpeg",
     {"--freeze-after", "3", "--freeze-for", "8"},
     {"--frozen-after", "3"},
     "videocodec=jpeg",
     15,
     ExpectOneFrozenPeriodAsLogged},
    // A still picture coded anew: the coded key frames may differ, the decoded pictures do not.
    {"FrozenStillDecoded",
     {"--freeze-after", "3", "--freeze-for", "8", "--freeze-mode", "still"},
     {"-M", "--frozen-after", "3"},
     "",
     15,
     ExpectOneFrozenPeriodAsLogged},
    // A live scene that does not move: sensor noise changes every picture a little.
    {"StaticSceneIsNotFrozen",
     {"--static-scene"},
     {"-M", "--frozen-after", "2"},
     "",
     8,
     [](const CaseRun& r) {
         EXPECT_EQ(r.stream["frozen"]["periods"], 0) << r.stream["frozen"];
         EXPECT_TRUE(r.events.empty());
         EXPECT_EQ(r.Findings(), "");
     }},
};

class Diagnostics : public ::testing::TestWithParam<Case> {};

TEST_P(Diagnostics, FiguresAsTheCameraLogged) {
    const Case& c = GetParam();
    TestCam camera(c.camera);
    const CaseRun run = RunCase(c, camera);
    ASSERT_FALSE(run.stream.is_null()) << run.Context();
    c.check(run);
}

INSTANTIATE_TEST_SUITE_P(Faults, Diagnostics, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

/// The camera's RTP clock against arrival as the capture saw it, in ppm (positive: fast), the
/// way a receiver fits it: the first packet of each frame of the stream's main source.
double CapturedRtpDriftPpm(const std::vector<CapturedRtp>& packets) {
    std::map<uint32_t, size_t> perSource;
    for (const CapturedRtp& p : packets) perSource[p.ssrc] += 1;
    uint32_t ssrc = 0;
    size_t most = 0;
    for (const auto& [source, count] : perSource)
        if (count > most) std::tie(ssrc, most) = std::pair(source, count);
    std::vector<std::pair<double, double>> points;  // arrival, arrival minus RTP time
    const CapturedRtp* first = nullptr;
    int64_t ticks = 0;
    uint32_t last = 0;
    for (const CapturedRtp& p : packets) {
        if (p.ssrc != ssrc || (first != nullptr && p.timestamp == last)) continue;
        if (first == nullptr) first = &p;
        ticks += static_cast<int32_t>(p.timestamp - (points.empty() ? p.timestamp : last));
        last = p.timestamp;
        const double x = p.time - first->time;
        points.emplace_back(x, x - double(ticks) / 90000.0);
    }
    double mx = 0, my = 0;
    for (const auto& [x, y] : points) mx += x, my += y;
    mx /= double(points.size());
    my /= double(points.size());
    double sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) sxx += (x - mx) * (x - mx), sxy += (x - mx) * (y - my);
    return sxx > 0 ? -sxy / sxx * 1e6 : std::nan("");
}

// A wrong RTP clock rate, over a minute: the camera stamps its frames 500 ppm fast. The figure
// must match what went over the wire, fitted from a capture of the same run; that in turn is
// near the 500 stamped, give or take how the camera's encoding time wanders over the minute.
TEST(Diagnostics, RtpClockRateAsCaptured) {
    if (geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
    if (!HaveTshark()) GTEST_SKIP() << "no tshark (tools/deps.sh installs it)";
    TestCam camera({"--rtp-clock-ppm", "500"});
    const std::string port = std::to_string(camera.rtspPort());
    TemporaryDirectory directory;
    ASSERT_FALSE(directory.Path().empty());
    const std::string capture = directory.File("capture.pcapng"), results = directory.File("results.jsonl");
    ChildProcess tshark({"/usr/bin/tshark", "-i", "lo", "-f", "tcp port " + port + " or udp", "-w", capture});
    ASSERT_TRUE(tshark.WaitForOutput("Capturing on", 15s)) << tshark.Output();
    const SplitRun run = RunVidsondeSplit({"-x", port, "-s", "udp", "-E", "62", "--json", results, "127.0.0.1"}, 95s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The capture hands packets to its file in blocks: wait until the end of the session is in.
    const RtpCapture reader(capture, camera.rtspPort());
    for (int i = 0; i < 10 && !reader.ClientEnd(camera.rtspPort()); ++i) std::this_thread::sleep_for(500ms);
    tshark.Signal(SIGINT);
    ASSERT_NE(tshark.Wait(10s), -1) << tshark.Output();

    ASSERT_EQ(FromLog(camera, "testcam: rtp clock", "clock "), 500) << camera.Output();
    json stream;
    std::ifstream in(results);
    for (std::string line; std::getline(in, line);) {
        const json object = json::parse(line, nullptr, false);
        if (!object.is_discarded() && object.value("type", "") == "stream") stream = object;
    }
    const json& c = stream["camera_clock"];
    ASSERT_TRUE(c.is_object() && c["rtp_drift_ppm"].is_number()) << stream;
    const auto packets = reader.Packets();
    ASSERT_GT(packets.size(), 1000u) << reader.StreamsTable();
    const double captured = CapturedRtpDriftPpm(packets);
    EXPECT_NEAR(c["rtp_drift_ppm"].get<double>(), captured, 2) << c;
    EXPECT_NEAR(captured, 500, 30) << "the camera's pacing: " << captured;
    EXPECT_NE(run.out.find("ppm fast against arrival"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("wrong RTP clock rate?"), std::string::npos) << run.out;
}

// A clean camera gives no finding, over TCP and UDP, H.264 and H.265.
TEST(Diagnostics, CleanCameraHasNoFindings) {
    TestCam camera({"--log-sr"});
    const std::string port = std::to_string(camera.rtspPort());
    const SplitRun run =
        RunVidsondeSplit({"-x",        port, "-E",  "17", "-s",   "tcp",       "-e", "h264", "127.0.0.1", "-e", "h265",
                          "127.0.0.1", "-s", "udp", "-e", "h264", "127.0.0.1", "-e", "h265", "127.0.0.1"},
                         47s);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("Findings"), std::string::npos) << run.out;
    EXPECT_FALSE(camera.Lines("testcam: sender report ntp=").empty()) << camera.Output();
}

// In the long-running mode a frozen picture is an outage of its own cause: down from the first
// unchanged picture while frames still come, up again at the first changed one.
TEST(Diagnostics, FrozenPictureIsAnOutageWhileMonitoring) {
    TestCam camera({"--freeze-after", "3", "--freeze-for", "6"});
    MonitorRun run({"--frozen-after", "2", "--down-after", "30", "-x", std::to_string(camera.rtspPort()), "-u",
                    camera.RtspUrl("videocodec=h264&videokeyframeinterval=5"), "127.0.0.1"});
    ASSERT_TRUE(run.Serving()) << run.Output();
    ASSERT_TRUE(run.WaitForOutput("(frozen)", 20s)) << run.Output() << camera.Output();
    MetricsScrape scrape;
    ASSERT_TRUE(run.WaitForScrape(
        [](const MetricsScrape& s) { return s.Value("vidsonde_stream_frozen", "127.0.0.1") == 1; }, 10s, scrape))
        << run.Output();
    EXPECT_EQ(scrape.Value("vidsonde_stream_up", "127.0.0.1"), 0.0);
    for (const MetricSample& sample : scrape.Samples()) {
        if (sample.name != "vidsonde_stream_outages_total") continue;
        EXPECT_EQ(sample.value, sample.labels.at("cause") == "frozen" ? 1 : 0) << sample.labels.at("cause");
    }
    ASSERT_TRUE(run.WaitForOutput(": up again after", 20s)) << run.Output() << camera.Output();
    const double logged = LoggedFrozenSeconds(camera);
    const size_t up = run.Output().find(": up again after ");
    const double down = std::strtod(run.Output().c_str() + up + std::string(": up again after ").size(), nullptr);
    EXPECT_NEAR(down, logged, 1.0) << run.Output() << camera.Output();
    EXPECT_EQ(run.Stop(), 0) << run.Output();
}

}  // namespace
