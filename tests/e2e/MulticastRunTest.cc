// The real vidsonde binary receiving RTP over UDP multicast from the local test camera. The
// camera binds the group's ports itself, so it and the client each get a network namespace of
// their own, joined by a veth pair (tools/netns-multicast.sh); nothing leaves those namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/MulticastNamespaces.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCameraAddress = MulticastNamespaces::kCameraAddress;
constexpr const char* kCameraInterface = MulticastNamespaces::kCameraInterface;
constexpr int kRunSeconds = 6;
constexpr double kCameraFps = 25.0;
// The end timer runs from start-up, so set-up eats into the frames of the run.
constexpr unsigned long kMinFrames = static_cast<unsigned long>(kCameraFps * (kRunSeconds - 2));
constexpr unsigned long kMaxFrames = static_cast<unsigned long>(kCameraFps * kRunSeconds) + 5;
// -E plus the shutdown grace, with room for a loaded machine; the whole test stays well
// inside a minute even when every wait runs out.
constexpr auto kRunTimeout = 20s;
constexpr auto kSessionLinesTimeout = 5s;

/// `ip` by full path: ChildProcess does not search PATH.
std::string IpTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

TEST(MulticastRun, FramesArriveWithoutLossAndTheSessionEnds) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string ip = IpTool();
    if (ip.empty()) GTEST_SKIP() << "no ip tool (iproute2) to make network namespaces";

    // Declared first, so the camera and the client are gone before the namespaces go.
    MulticastNamespaces namespaces("vsm");
    ASSERT_TRUE(namespaces.ok) << "tools/netns-multicast.sh up failed";
    TestCam::Options options;
    options.bind = kCameraAddress;
    options.prefix = {ip, "netns", "exec", namespaces.camera};
    options.args = {"--multicast-iface", kCameraInterface};
    TestCam camera(options);

    ChildProcess run({ip, "netns", "exec", namespaces.client, VIDSONDE_BINARY, "-x", std::to_string(camera.rtspPort()),
                      "-s", "udpm", "-E", std::to_string(kRunSeconds), "-M", kCameraAddress});
    ASSERT_EQ(run.Wait(kRunTimeout), 0) << run.Output() << "\ncamera:\n" << camera.Output();
    const std::string& out = run.Output();
    EXPECT_NE(out.find("\n0000000000 "), std::string::npos) << out.substr(0, 2000);

    const auto rows = ReportRows(out);
    ASSERT_EQ(rows.size(), 1u) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    const ReportRow& row = rows[0];
    EXPECT_GE(row.frames, kMinFrames);
    EXPECT_LE(row.frames, kMaxFrames);
    EXPECT_GT(row.packets, row.frames);
    EXPECT_EQ(row.lostPackets, 0u);
    EXPECT_EQ(row.brokenFrames, 0u);
    EXPECT_NEAR(row.fps, kCameraFps, 2.5);
    EXPECT_EQ(row.url, std::string("rtsp://") + kCameraAddress + ":" + std::to_string(camera.rtspPort()) +
                           "/tarn-media/media.amp?audio=0&videocodec=h264");

    // TEARDOWN, not the session time-out, ends the camera's session.
    EXPECT_TRUE(camera.WaitForSessions(1, 1, kSessionLinesTimeout)) << camera.Output();
    EXPECT_EQ(camera.SessionsStarted(), 1) << camera.Output();
    EXPECT_EQ(camera.SessionsEnded(), 1) << camera.Output();
}

}  // namespace
