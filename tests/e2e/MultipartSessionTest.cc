// MultipartSession and its JPEG parser against the test camera's MJPEG stream, driven by a bare
// network loop on a thread of its own; then the whole program against the camera's part
// header habits.

#include "session/MultipartSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "eventloop/NetworkThread.h"
#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "session/HttpJpegParser.h"
#include "support/ChildProcess.h"
#include "support/LoopRunner.h"
#include "support/RecordingObserver.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

class MjpegDriver : public FrameSink {
public:
    MjpegDriver(const std::string& url, const char* password) : runner(thread) {
        session = new MultipartSession(url, TestCam::kUser, password, &thread);
        observer.ended = [this](Session&) { Note(ended); };
        observer.error = [this](Session& reporter) {
            lastStatus = reporter.LastStatusCode();
            Note(errors);
            return false;  // no retry
        };
        session->SetObserver(&observer);
        parser.sink = this;
        parser.Attach(session);
        session->Start();
        runner.Start();
    }
    ~MjpegDriver() override {
        runner.RunOnLoop([this] { delete session; });
        runner.Finish();
    }
    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override {
        const auto bytes = frame->Bytes();
        std::lock_guard lock(runner.mutex);
        ++frames;
        // Start and end markers, and the coded data between them.
        const uint8_t scan[] = {0xFF, 0xDA};
        const bool whole = bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 &&
                           bytes[bytes.size() - 2] == 0xFF && bytes[bytes.size() - 1] == 0xD9 &&
                           std::search(bytes.begin(), bytes.end(), std::begin(scan), std::end(scan)) != bytes.end();
        badImages += whole ? 0 : 1;
        runner.changed.notify_all();
    }
    void NotifyOutputs(int) override {}

    NetworkThread thread;
    LoopRunner runner;
    HttpJpegParser parser;
    MultipartSession* session = nullptr;
    int frames = 0, badImages = 0, ended = 0, errors = 0;
    long lastStatus = 0;

private:
    int Note(int& counter) {
        std::lock_guard lock(runner.mutex);
        ++counter;
        runner.changed.notify_all();
        return 0;
    }
    RecordingObserver observer;
};

// How the camera writes its part headers.
struct MjpegHabit {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const MjpegHabit& habit, std::ostream* out) { *out << habit.name; }

const MjpegHabit kPlain{"Plain", {}};
// FFmpeg's "Content-length:", and parts with no length at all, cut by the boundary.
const MjpegHabit kLowerCase{"LowerCaseHeaders", {"--mjpeg-lowercase-headers"}};
const MjpegHabit kNoLength{"NoLength", {"--mjpeg-no-length"}};

std::string HabitName(const testing::TestParamInfo<MjpegHabit>& info) { return info.param.name; }

class MultipartHabitE2eTest : public testing::TestWithParam<MjpegHabit> {};

TEST_P(MultipartHabitE2eTest, StreamsWholeJpegImagesAndStops) {
    TestCam cam(GetParam().args);
    MjpegDriver driver(cam.MjpegUrl(), TestCam::kPassword);
    ASSERT_TRUE(driver.runner.WaitUntil([&] { return driver.frames >= 1; }, 10s)) << cam.Output();
    const int before = driver.frames;
    std::this_thread::sleep_for(3s);
    {
        std::lock_guard lock(driver.runner.mutex);
        EXPECT_NEAR(driver.frames - before, 75, 20) << "images at 25 fps";
        EXPECT_EQ(driver.badImages, 0);
        EXPECT_EQ(driver.errors, 0);
    }
    bool detached = true;
    driver.runner.RunOnLoop([&] { detached = driver.session->Stop(); });
    EXPECT_FALSE(detached) << "the transfer is wound up by the loop";
    EXPECT_TRUE(driver.runner.WaitUntil([&] { return driver.ended == 1; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(MjpegHabits, MultipartHabitE2eTest, testing::Values(kPlain, kLowerCase, kNoLength), HabitName);

// Seconds of the day from a frame line's time column ("YYYY-mm-dd HH:MM:SS.mmm").
double FrameLineSeconds(const std::string& line) {
    static const std::regex time(R"(^\d{10} +\S+ (\d\d):(\d\d):(\d\d\.\d{3}) )");
    std::smatch match;
    if (!std::regex_search(line, match, time)) return -1;
    return std::stoi(match[1]) * 3600.0 + std::stoi(match[2]) * 60.0 + std::stod(match[3]);
}

class MultipartRunE2eTest : public testing::TestWithParam<MjpegHabit> {};

// The camera encodes at the rate asked for: between the first and the last image the program
// must count one frame per 1/fps seconds, and every image must be of a whole picture's size.
TEST_P(MultipartRunE2eTest, GivesTheCamerasFrameRate) {
    constexpr int kFps = 10;
    TestCam cam(GetParam().args);
    const std::string url = cam.MjpegUrl("resolution=320x240&fps=" + std::to_string(kFps));
    ChildProcess run(VidsondeArgs({"-s", "http", "-u", url, "-E", "5", "-M", "127.0.0.1"}));
    ASSERT_EQ(run.Wait(30s), 0) << run.Output();
    const std::string& out = run.Output();

    std::vector<double> times;
    std::vector<long> sizes;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_search(line, kFrameLine)) continue;
        times.push_back(FrameLineSeconds(line));
        // The size column, then the key-frame mark every JPEG line ends with.
        ASSERT_TRUE(line.ends_with(" IDR")) << line;
        const std::string sized = line.substr(0, line.size() - 4);
        sizes.push_back(std::stol(sized.substr(sized.find_last_of(' ') + 1)));
    }
    ASSERT_GE(times.size(), 20u) << out.substr(0, 3000);
    const double span = times.back() - times.front();
    const double expected = kFps * span + 1;
    EXPECT_NEAR(double(times.size()), expected, 0.1 * expected) << "over " << span << " s";
    // A picture cut at a false end or boundary is a fraction of its neighbours' size.
    std::vector<long> sorted = sizes;
    std::sort(sorted.begin(), sorted.end());
    const long median = sorted[sorted.size() / 2];
    EXPECT_GT(sorted.front(), median / 2) << "smallest " << sorted.front() << " bytes, median " << median;

    const auto rows = ReportRows(out);
    ASSERT_EQ(rows.size(), 1u) << out;
    EXPECT_NEAR(rows[0].fps, kFps, 0.1 * kFps);
    EXPECT_EQ(rows[0].brokenFrames, 0u);
}

INSTANTIATE_TEST_SUITE_P(MjpegHabits, MultipartRunE2eTest, testing::Values(kLowerCase, kNoLength), HabitName);

TEST(MultipartSessionE2eTest, WrongPasswordEndsInOnErrorWith401) {
    TestCam cam;
    MjpegDriver driver(cam.MjpegUrl(), "wrong");
    ASSERT_TRUE(driver.runner.WaitUntil([&] { return driver.ended == 1; }, 10s));
    std::lock_guard lock(driver.runner.mutex);
    EXPECT_EQ(driver.errors, 1);
    EXPECT_EQ(driver.lastStatus, 401);
    EXPECT_EQ(driver.frames, 0);
}

}  // namespace
