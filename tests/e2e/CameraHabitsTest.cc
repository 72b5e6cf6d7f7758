// The real vidsonde binary against the local test camera playing the habits of real cameras:
// every habit must still give the camera's frame rate without loss, and a camera that reclaims
// silent sessions must keep streaming, its receiver-report log agreeing with the closing table.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr double kCameraFps = 25.0;
const char* const kPath = "/tarn-media/media.amp?audio=0&videocodec=h264";

struct HabitCase {
    const char* name;
    std::vector<std::string> cameraArgs;
    std::vector<std::string> vidsondeArgs;
    bool urlWithoutQuery = false;  // the base then takes the control as a path
};

class CameraHabit : public ::testing::TestWithParam<HabitCase> {};

TEST_P(CameraHabit, StreamsAtTheCameraRateWithoutLoss) {
    const HabitCase& c = GetParam();
    TestCam camera(c.cameraArgs);
    std::vector<std::string> args = VidsondeArgs({"-x", std::to_string(camera.rtspPort()), "-E", "8"});
    args.insert(args.end(), c.vidsondeArgs.begin(), c.vidsondeArgs.end());
    if (c.urlWithoutQuery) args.insert(args.end(), {"-u", camera.RtspUrl("")});
    args.push_back("127.0.0.1");
    ChildProcess run(args);
    ASSERT_EQ(run.Wait(30s), 0) << run.Output() << camera.Output();
    const auto rows = ReportRows(run.Output());
    ASSERT_EQ(rows.size(), 1u) << run.Output();
    EXPECT_EQ(rows[0].lostPackets, 0u);
    EXPECT_EQ(rows[0].brokenFrames, 0u);
    EXPECT_NEAR(rows[0].fps, kCameraFps, kCameraFps * 0.1) << run.Output().substr(0, 3000);
    EXPECT_EQ(Count(WithoutPlayingLines(run.Output()), "vidsonde: "), 0) << run.Output();
}

INSTANTIATE_TEST_SUITE_P(Habits, CameraHabit,
                         ::testing::Values(HabitCase{"AudioFirst", {"--audio-first"}, {}},
                                           HabitCase{"AudioFirstUdp", {"--audio-first"}, {"-s", "udp"}},
                                           HabitCase{"OtherInterleavedChannels", {"--interleaved-base", "20"}, {}},
                                           HabitCase{"NoContentBase", {"--content-base", "none"}, {}, true},
                                           HabitCase{"AbsoluteControl", {"--content-base", "absolute"}, {}},
                                           HabitCase{"BasicLoginOnly", {"--auth", "basic"}, {}},
                                           HabitCase{"DigestLoginOnly", {"--auth", "digest"}, {}}),
                         [](const ::testing::TestParamInfo<HabitCase>& info) { return std::string(info.param.name); });

// The cumulative loss of the last receiver report the camera logged.
long LastReportedLoss(const std::string& cameraOutput) {
    static const std::regex report(R"(testcam: rr .* lost=(\d+) )");
    long lost = -1;
    std::istringstream lines(cameraOutput);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, report)) lost = std::stol(match[1]);
    }
    return lost;
}

class StrictLiveness : public ::testing::TestWithParam<const char*> {};

// A camera that ends a session which sent no request and no RTCP within its 30 s timeout, over
// TCP too. 90 s is three timeouts; every 50th packet is dropped so the reports carry a loss.
TEST_P(StrictLiveness, KeepsStreamingAndReportsTheLossTheToolCounts) {
    constexpr int kRunSeconds = 90;
    TestCam camera({"--strict-liveness", "--session-timeout", "30", "--log-rtcp", "--drop-every", "50"});
    ChildProcess run(VidsondeArgs(
        {"-x", std::to_string(camera.rtspPort()), "-s", GetParam(), "-E", std::to_string(kRunSeconds), "127.0.0.1"}));
    ASSERT_EQ(run.Wait(std::chrono::seconds(kRunSeconds + 30)), 0) << run.Output() << camera.Output();
    const auto rows = ReportRows(run.Output());
    ASSERT_EQ(rows.size(), 1u) << run.Output();
    EXPECT_EQ(rows[0].url, "rtsp://127.0.0.1:" + std::to_string(camera.rtspPort()) + kPath);
    EXPECT_GT(rows[0].frames, static_cast<unsigned long>(kCameraFps * (kRunSeconds - 5)));
    EXPECT_EQ(Count(WithoutPlayingLines(run.Output()), "vidsonde: "), 0) << "no retry: " << run.Output();
    // One session, from the start to the TEARDOWN.
    EXPECT_EQ(camera.SessionsStarted(), 1) << camera.Output();
    EXPECT_TRUE(camera.WaitForSessions(1, 1, 5s));
    EXPECT_GT(rows[0].lostPackets, 0u);
    // The last report goes out just before TEARDOWN; a packet still on its way then may reveal
    // one more loss to the tool.
    const long reported = LastReportedLoss(camera.Output());
    EXPECT_GE(long(rows[0].lostPackets), reported) << camera.Output();
    EXPECT_LE(long(rows[0].lostPackets), reported + 1) << camera.Output();
}

INSTANTIATE_TEST_SUITE_P(Liveness, StrictLiveness, ::testing::Values("tcp", "udp"));

}  // namespace
