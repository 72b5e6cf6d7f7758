// Many streams in one vidsonde for a minute: its memory settles instead of growing, and no
// stream loses a packet the camera sent. Each stream goes to a camera address of its own inside
// a network namespace of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/LoopbackNamespace.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST(ManyStreams, TwoHundredStreamsForAMinuteKeepTheirMemoryAndEveryPacket) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (LoopbackNamespace::IpTool().empty()) GTEST_SKIP() << "no ip tool (iproute2)";
    constexpr int kStreams = 200;
    constexpr int kRunSeconds = 60;
    LoopbackNamespace ns("vsmany");
    ASSERT_TRUE(ns.ok);
    TestCam::Options options;
    options.bind = "0.0.0.0";
    options.prefix = ns.Prefix();
    options.args = {"--session-timeout", "120"};
    TestCam camera(options);

    std::vector<std::string> args = ns.Prefix();
    args.insert(args.end(), {VIDSONDE_BINARY, "-x", std::to_string(camera.rtspPort()), "-E",
                             std::to_string(kRunSeconds), "-a", "bitrate", "127.0.0.1-127.0.0.200"});
    const auto started = std::chrono::steady_clock::now();
    ChildProcess run(args);
    std::this_thread::sleep_until(started + 10s);
    const long early = ResidentKiB(run.Pid());
    std::this_thread::sleep_until(started + std::chrono::seconds(kRunSeconds - 1));
    const long late = ResidentKiB(run.Pid());
    ASSERT_EQ(run.Wait(60s), 0) << run.Output().substr(0, 3000);
    ASSERT_GT(early, 0);
    EXPECT_LE(late, early + early / 10) << "resident memory " << early << " KiB after 10 s, " << late
                                        << " KiB at the end";

    const auto rows = ReportRows(run.Output());
    ASSERT_EQ(rows.size(), size_t(kStreams))
        << run.Output().substr(run.Output().size() > 4000 ? run.Output().size() - 4000 : 0);
    // The camera sets 200 streams up one after another, so the later ones start seconds after
    // the first: each must stream at least half the run, and none may lose a packet.
    unsigned long lost = 0;
    for (const ReportRow& row : rows) {
        lost += row.lostPackets;
        EXPECT_GT(row.frames, 25ul * kRunSeconds / 2) << row.url;
    }
    EXPECT_EQ(lost, 0ul);
    std::istringstream lines(WithoutPlayingLines(run.Output()));
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("vidsonde: ", 0), std::string::npos) << line;
}

}  // namespace
