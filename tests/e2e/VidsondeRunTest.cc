// Runs the real vidsonde binary against the local test camera and reads what it prints.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunOutput.h"
#include "support/SplitRun.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> Args(std::initializer_list<std::string> args) { return VidsondeArgs(args); }

class VidsondeRun : public ::testing::Test {
protected:
    std::string Port() const { return std::to_string(camera->rtspPort()); }
    std::unique_ptr<TestCam> camera = std::make_unique<TestCam>();
};

TEST_F(VidsondeRun, EndTimerStopsTheRunWithFrameLinesAndReport) {
    ChildProcess run(Args({"-x", Port(), "-E", "10", "-M", "127.0.0.1"}));
    ASSERT_EQ(run.Wait(40s), 0) << run.Output();
    const std::string& out = run.Output();
    const std::string url = "rtsp://127.0.0.1:" + Port() + "/tarn-media/media.amp?audio=0&videocodec=h264";
    EXPECT_NE(out.find("URL: " + url + "\n"), std::string::npos);
    EXPECT_NE(out.find("Frame monitor columns have the following meaning:"), std::string::npos);
    EXPECT_NE(out.find("\n0000000000 "), std::string::npos) << out.substr(0, 2000);
    EXPECT_NE(out.find("Commencing shutdown of all sessions...\n"), std::string::npos);
    EXPECT_GT(CountLines(out, kFrameLine), 200);
    auto rows = ReportRows(out);
    ASSERT_EQ(rows.size(), 1u) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_NEAR(static_cast<double>(rows[0].frames), 250, 30);
    EXPECT_EQ(rows[0].lostPackets, 0u);
    EXPECT_EQ(rows[0].brokenFrames, 0u);
    EXPECT_NEAR(rows[0].fps, 25.0, 2.5);
    EXPECT_EQ(rows[0].url, url);
    EXPECT_TRUE(camera->WaitForSessions(1, 1, 5s)) << "TEARDOWN ended the camera's session";
}

// A script that feeds the tool a file (a loop reading hosts) must not have its lines taken for
// key presses: the run lasts its -E.
TEST_F(VidsondeRun, LinesOnStandardInputFromAFileDoNotEndTheRun) {
    char input[] = "/tmp/vidsonde-hosts-XXXXXX";
    const int fd = mkstemp(input);
    ASSERT_GE(fd, 0);
    const std::string lines = "127.0.0.2\n127.0.0.3\n\n\n";
    ASSERT_EQ(write(fd, lines.data(), lines.size()), ssize_t(lines.size()));
    close(fd);
    const auto started = std::chrono::steady_clock::now();
    const SplitRun run = RunVidsondeSplit({"-x", Port(), "-E", "5", "127.0.0.1"}, 40s, input);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    unlink(input);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_GE(elapsed, 5s);
    const auto rows = ReportRows(run.out);
    ASSERT_EQ(rows.size(), 1u) << run.out;
    // 25 frames a second from the camera: well over the few of a run ended after a second.
    EXPECT_GT(rows[0].frames, 75u) << run.out;
}

TEST_F(VidsondeRun, FrameLimitEndsTheRunWithoutMonitor) {
    ChildProcess run(Args({"-x", Port(), "-n", "100", "127.0.0.1"}));
    ASSERT_EQ(run.Wait(40s), 0) << run.Output();
    const std::string& out = run.Output();
    EXPECT_EQ(CountLines(out, kFrameLine), 0);
    auto rows = ReportRows(out);
    ASSERT_EQ(rows.size(), 1u) << out;
    EXPECT_GE(rows[0].frames, 99u);
    EXPECT_LE(rows[0].frames, 110u);
}

TEST_F(VidsondeRun, SignalAndInputEndTheRunWithTheReport) {
    {
        ChildProcess run(Args({"-x", Port(), "127.0.0.1"}));
        ASSERT_TRUE(camera->WaitForSessions(1, 0, 15s));
        std::this_thread::sleep_for(2s);
        run.Signal(SIGTERM);
        ASSERT_EQ(run.Wait(20s), 0) << run.Output();
        EXPECT_NE(run.Output().find("Commencing shutdown"), std::string::npos);
        EXPECT_EQ(ReportRows(run.Output()).size(), 1u) << run.Output();
    }
    {
        // A key press counts only from a terminal.
        ChildProcess run(Args({"-x", Port(), "127.0.0.1"}), "", ChildProcess::Input::Terminal);
        ASSERT_TRUE(camera->WaitForSessions(2, 1, 15s));
        std::this_thread::sleep_for(2s);
        run.WriteInput("\n");
        ASSERT_EQ(run.Wait(20s), 0) << run.Output();
        EXPECT_EQ(ReportRows(run.Output()).size(), 1u) << run.Output();
    }
}

TEST_F(VidsondeRun, JobsAskingForTheSameStreamShareOneSession) {
    {
        ChildProcess run(Args({"-x", Port(), "-E", "4", "127.0.0.1", "127.0.0.1"}));
        ASSERT_EQ(run.Wait(30s), 0) << run.Output();
        auto rows = ReportRows(run.Output());
        ASSERT_EQ(rows.size(), 2u) << run.Output();
        EXPECT_GT(rows[0].frames, 50u);
        EXPECT_GT(rows[1].frames, 50u);
        EXPECT_TRUE(camera->WaitForSessions(1, 1, 5s));
        EXPECT_EQ(camera->SessionsStarted(), 1) << camera->Output();
    }
    {
        ChildProcess run(Args({"-x", Port(), "-E", "4", "-r", "320x240", "127.0.0.1", "-r", "640x480", "127.0.0.1"}));
        ASSERT_EQ(run.Wait(30s), 0) << run.Output();
        EXPECT_EQ(ReportRows(run.Output()).size(), 2u) << run.Output();
        EXPECT_TRUE(camera->WaitForSessions(3, 3, 5s));
        EXPECT_EQ(camera->SessionsStarted(), 3) << camera->Output();
    }
}

TEST(VidsondeRunAddresses, HostRangeMakesOneJobPerAddress) {
    TestCam first;
    TestCam::Options options;
    options.rtspPort = first.rtspPort();
    options.bind = "127.0.0.2";
    TestCam second(options);
    options.bind = "127.0.0.3";
    TestCam third(options);
    ChildProcess run(Args({"-x", std::to_string(first.rtspPort()), "-E", "4", "127.0.0.1-3"}));
    // Every camera gave frames: status 0.
    ASSERT_EQ(run.Wait(30s), 0) << run.Output();
    auto rows = ReportRows(run.Output());
    ASSERT_EQ(rows.size(), 3u) << run.Output();
    std::vector<std::string> hosts;
    for (auto& row : rows) {
        EXPECT_GT(row.frames, 50u) << row.url;
        hosts.push_back(row.url.substr(0, row.url.find("/tarn")));
    }
    std::sort(hosts.begin(), hosts.end());
    const std::string port = ":" + std::to_string(first.rtspPort());
    EXPECT_EQ(hosts, (std::vector<std::string>{"rtsp://127.0.0.1" + port, "rtsp://127.0.0.2" + port,
                                               "rtsp://127.0.0.3" + port}));
    for (TestCam* camera : {&first, &second, &third}) EXPECT_EQ(camera->SessionsStarted(), 1);
}

// One camera of five answers: the run ends as asked, says in words why each of the other four
// gave nothing, and its status tells a script that not everything worked.
TEST(VidsondeRunAddresses, RangeWithDeadCamerasExitsTwoWithALinePerDeadJob) {
    TestCam camera;
    const std::string port = std::to_string(camera.rtspPort());
    const SplitRun run = RunVidsondeSplit({"-x", port, "-E", "6", "127.0.0.1-5"}, 60s);
    ASSERT_EQ(run.status, 2) << run.out << run.err;
    // The closing table in command-line order, whatever order the jobs ended in; a camera that
    // sent nothing has "-" for its shares and rate, not the 0.00 of a perfect stream.
    const auto rows = ReportRows(run.out);
    ASSERT_EQ(rows.size(), 5u) << run.out;
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].url.rfind("rtsp://127.0.0." + std::to_string(i + 1) + ":" + port + "/", 0), 0u) << run.out;
    EXPECT_GT(rows[0].frames, 50u);
    static const std::regex deadRow(R"(^ +0 +0 +- +0 +0 +- +- rtsp://)");
    EXPECT_EQ(CountLines(run.out, deadRow), 4) << run.out;
    // The camera that answers says once that it plays; the others get a line each at the end.
    EXPECT_EQ(Count(run.err, "vidsonde: playing rtsp://127.0.0.1:" + port + "/"), 1) << run.err;
    std::istringstream lines(WithoutPlayingLines(run.err));
    std::vector<std::string> dead;
    for (std::string line; std::getline(lines, line);) dead.push_back(line);
    ASSERT_EQ(dead.size(), 4u) << run.err;
    static const std::regex refused(R"(^vidsonde: job (\d), rtsp://127\.0\.0\.(\d):)" + port +
                                    R"(/tarn-media/media\.amp\?audio=0&videocodec=h264: no stream: )"
                                    R"(Couldn't connect to server \([1-3] tr(y|ies)\)$)");
    for (size_t i = 0; i < dead.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(dead[i], match, refused)) << dead[i];
        EXPECT_EQ(match[1], std::to_string(i + 1));
        EXPECT_EQ(match[2], std::to_string(i + 2));
    }
    EXPECT_EQ(camera.SessionsStarted(), 1);
}

// A missed threshold says more than a dead camera: status 3, with both told on standard error.
TEST(VidsondeRunAddresses, MissedThresholdWinsOverADeadCamera) {
    TestCam camera;
    const std::string port = std::to_string(camera.rtspPort());
    const SplitRun run = RunVidsondeSplit({"-x", port, "-E", "4", "--min-fps", "1000", "127.0.0.1-2"}, 40s);
    ASSERT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_EQ(Count(run.err, "misses --min-fps 1000 "), 2) << run.err;
    EXPECT_EQ(
        Count(run.err, "vidsonde: job 1, rtsp://127.0.0.2:" + port +
                           "/tarn-media/media.amp?audio=0&videocodec=h264: no stream: Couldn't connect to server"),
        1)
        << run.err;
    EXPECT_EQ(Count(run.err,
                    "vidsonde: job 0, rtsp://127.0.0.1:" + port + "/tarn-media/media.amp?audio=0&videocodec=h264: no"),
              0)
        << run.err;
}

TEST_F(VidsondeRun, OutputFilesAndDirectories) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vidsonde-e2e-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ChildProcess run(Args({"-x", Port(), "-E", "4", "-M", "-p", "out/a/b", "-F", "x.txt", "127.0.0.1", "-F", "y.txt",
                           "-r", "320x240", "127.0.0.1"}),
                     dir.string());
    ASSERT_EQ(run.Wait(30s), 0) << run.Output();
    auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string x = read(dir / "out/a/b/x.txt");
    const std::string y = read(dir / "out/a/b/y.txt");
    // Each file complete on its own: its camera, the legend, its frames, its row under a header.
    for (const std::string* text : {&x, &y}) {
        EXPECT_EQ(text->rfind("URL: rtsp://127.0.0.1:" + Port() + "/", 0), 0u) << text->substr(0, 300);
        EXPECT_EQ(Count(*text, "Frame monitor columns have the following meaning:"), 1);
        EXPECT_GT(CountLines(*text, kFrameLine), 50);
        EXPECT_EQ(ReportRows(*text).size(), 1u);
        EXPECT_EQ(Count(*text, "Packets  Dropped"), 1);
    }
    // And the whole table on the terminal.
    EXPECT_EQ(ReportRows(run.Output()).size(), 2u) << run.Output();
    std::filesystem::remove_all(dir);
}

TEST(VidsondeRunErrors, UnopenableOutputFileIsFatalBeforeAnythingIsSent) {
    TestCam camera;
    ChildProcess run(
        Args({"-x", std::to_string(camera.rtspPort()), "-p", "/proc/no-such-dir", "-F", "x.txt", "127.0.0.1"}));
    EXPECT_EQ(run.Wait(20s), 255);
    EXPECT_NE(run.Output().find("vidsonde: cannot open output file /proc/no-such-dir/x.txt: "), std::string::npos)
        << run.Output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(camera.SessionsStarted(), 0);
}

TEST_F(VidsondeRun, WrongPasswordIsOneErrorWithoutRetryAndStatus2) {
    const SplitRun run = RunVidsondeSplit({"-x", Port(), "-P", "wrong", "-E", "5", "127.0.0.1"}, 30s);
    ASSERT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "vidsonde: Error 401 (Unauthorized) on session rtsp://127.0.0.1"), 1) << run.out;
    EXPECT_EQ(Count(run.out, "Retry after error"), 0) << run.out;
    EXPECT_EQ(run.err, "vidsonde: job 0, rtsp://127.0.0.1:" + Port() +
                           "/tarn-media/media.amp?audio=0&videocodec=h264: no stream: login refused (401): "
                           "check -U/-P or VIDSONDE_PASSWORD\n");
}

TEST_F(VidsondeRun, PasswordInUrlIsNeverPrinted) {
    const std::string url = "rtsp://root:kelp@127.0.0.1:" + Port() + "/tarn-media/media.amp?videocodec=h264";
    ChildProcess run(Args({"-u", url, "-E", "4", "-a", "rtpseqalarm", "127.0.0.1"}));
    ASSERT_EQ(run.Wait(30s), 0) << run.Output();
    const std::string& out = run.Output();
    EXPECT_EQ(out.find("kelp"), std::string::npos) << out;
    EXPECT_NE(out.find("URL: rtsp://root:***@127.0.0.1:"), std::string::npos) << out;
    auto rows = ReportRows(out);
    ASSERT_EQ(rows.size(), 1u) << out;
    EXPECT_GT(rows[0].frames, 50u);
}

TEST_F(VidsondeRun, MultipartJpegOverHttp) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(camera->httpPort()) + "/tarn-cgi/mjpg/video.cgi?resolution=320x240";
    ChildProcess run(Args({"-u", url, "-E", "4", "-M", "127.0.0.1"}));
    ASSERT_EQ(run.Wait(30s), 0) << run.Output();
    const std::string& out = run.Output();
    EXPECT_NE(out.find("URL: " + url + "\n"), std::string::npos) << out;
    // A JPEG has no NAL units; each image decodes on its own, so each line marks a key frame.
    static const std::regex jpegLine(R"(^\d{10} .* +\d+ IDR$)");
    EXPECT_GT(CountLines(out, jpegLine), 50) << out.substr(0, 2000);
    auto rows = ReportRows(out);
    ASSERT_EQ(rows.size(), 1u) << out;
    EXPECT_EQ(rows[0].packets, 0u);
    EXPECT_GT(rows[0].frames, 50u);
    EXPECT_NEAR(rows[0].fps, 25.0, 3.0);
}

TEST_F(VidsondeRun, StalledMediaRestartsThroughTheWatchdog) {
    camera =
        std::make_unique<TestCam>(std::vector<std::string>{"--stall-after", "3", "--stall-for", "4", "--count-frames"});
    ChildProcess run(Args({"-x", Port(), "-E", "14", "-M", "127.0.0.1"}));
    ASSERT_EQ(run.Wait(40s), 0) << run.Output();
    const std::string& out = run.Output();
    // Three seconds before the stall give about 75 frames; frames after it prove the restart.
    EXPECT_GT(CountLines(out, kFrameLine), 120) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    const auto rows = ReportRows(out);
    ASSERT_EQ(rows.size(), 1u) << out;
    EXPECT_GE(camera->SessionsStarted(), 2) << camera->Output();
    // Said where the user looks: each watchdog restart with its silence time, and each start
    // that plays again.
    const std::string url = "rtsp://127.0.0.1:" + Port() + "/tarn-media/media.amp?audio=0&videocodec=h264";
    const int restarts = Count(out, "vidsonde: " + url + ": no data for 2.5 s, restarting\n");
    EXPECT_GE(restarts, 1) << out;
    EXPECT_EQ(Count(out, "vidsonde: playing " + url + " H.264"), restarts + 1) << out;

    // The closing row covers the whole run, both sessions: what the camera says it sent, give
    // or take a frame or two at each PLAY and end.
    std::string said;
    unsigned long sent = 0;
    int sessions = 0;
    static const std::regex sentLine(R"(testcam: frames session=\S+ sent=(\d+))");
    for (int polls = 0; polls < 20 && sessions < 2; ++polls) {
        said = camera->Output();
        sent = 0;
        sessions = 0;
        for (std::sregex_iterator it(said.begin(), said.end(), sentLine), end; it != end; ++it) {
            sent += std::stoul((*it)[1]);
            ++sessions;
        }
        if (sessions < 2) std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(sessions, 2) << said;
    EXPECT_NEAR(double(rows[0].frames), double(sent), 3.0 * sessions) << out << said;
}

TEST(VidsondeRunErrors, NoCameraRetriesTwiceThenGivesUp) {
    // A port nobody listens on: connections are refused at once.
    int port;
    {
        TestCam probe;
        port = probe.rtspPort();
    }
    const SplitRun run = RunVidsondeSplit({"-x", std::to_string(port), "127.0.0.1"}, 100s);
    ASSERT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(Count(run.out, "vidsonde: Retry after error 7 (Couldn't connect to server) on session rtsp://127.0.0.1"),
              2)
        << run.out;
    EXPECT_EQ(Count(run.out, "vidsonde: Giving up on session rtsp://127.0.0.1"), 1) << run.out;
    EXPECT_EQ(run.err, "vidsonde: job 0, rtsp://127.0.0.1:" + std::to_string(port) +
                           "/tarn-media/media.amp?audio=0&videocodec=h264: no stream: Couldn't connect to server "
                           "(3 tries)\n");
}

}  // namespace
