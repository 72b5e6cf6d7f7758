// A camera whose encoder freezes while its RTSP connection stays open: the data watchdog (2.5 s)
// restarts the stream, and a user's stop may come before, during or after that restart. Whatever
// the moment, the run ends soon after the stop, with the job's row in the closing table.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "support/ChildProcess.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class StopBy { EndTimer, Key, Signal };

struct StopCase {
    const char* stallAfter;  // seconds of media before the camera freezes
    StopBy by;
};

// The stop lands at 6 s; the watchdog fires 2.5 s after the freeze, so these stall times put
// the restart before, at and after the stop.
constexpr int kStopSecond = 6;
// The grace time of the shutdown plus start-up and a loaded machine.
constexpr auto kLatestEnd = std::chrono::seconds(kStopSecond + 3);

class StopRace : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopRace, StopWinsOverTheWatchdogRestart) {
    const StopCase& param = GetParam();
    TestCam camera({"--stall-after", param.stallAfter});
    const std::string port = std::to_string(camera.rtspPort());
    const auto started = Clock::now();
    const bool timed = param.by == StopBy::EndTimer;
    // A key press counts only from a terminal.
    ChildProcess run(timed ? VidsondeArgs({"-x", port, "-E", std::to_string(kStopSecond), "127.0.0.1"})
                           : VidsondeArgs({"-x", port, "127.0.0.1"}),
                     "", param.by == StopBy::Key ? ChildProcess::Input::Terminal : ChildProcess::Input::Pipe);
    if (!timed) {
        std::this_thread::sleep_until(started + std::chrono::seconds(kStopSecond));
        if (param.by == StopBy::Key)
            run.WriteInput("\n");
        else
            run.Signal(SIGINT);
    }
    const int status = run.Wait(20s);
    const auto elapsed = Clock::now() - started;
    ASSERT_EQ(status, 0) << run.Output() << camera.Output();
    EXPECT_LT(elapsed, kLatestEnd) << "ended after "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
    const auto rows = ReportRows(run.Output());
    ASSERT_EQ(rows.size(), 1u) << run.Output();
    EXPECT_EQ(rows[0].url, "rtsp://127.0.0.1:" + port + "/tarn-media/media.amp?audio=0&videocodec=h264");
}

INSTANTIATE_TEST_SUITE_P(Sweep, StopRace,
                         ::testing::Values(StopCase{"3.0", StopBy::EndTimer}, StopCase{"3.3", StopBy::EndTimer},
                                           StopCase{"3.4", StopBy::EndTimer}, StopCase{"3.5", StopBy::EndTimer},
                                           StopCase{"3.6", StopBy::EndTimer}, StopCase{"4.0", StopBy::EndTimer},
                                           StopCase{"3.5", StopBy::Key}, StopCase{"3.6", StopBy::Signal}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             std::string name = info.param.by == StopBy::EndTimer ? "EndTimer"
                                                : info.param.by == StopBy::Key    ? "Key"
                                                                                  : "Signal";
                             name += "FreezeAt";
                             for (char c : std::string(info.param.stallAfter)) name += c == '.' ? '_' : c;
                             return name;
                         });

}  // namespace
