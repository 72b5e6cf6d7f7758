// MultipartSession and its JPEG parser against the test camera's MJPEG stream, driven by a bare
// network loop on a thread of its own.

#include "session/MultipartSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "eventloop/NetworkThread.h"
#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "session/HttpJpegParser.h"
#include "support/FunctionCallback.h"
#include "support/LoopRunner.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

class MjpegDriver : public FrameSink {
public:
    MjpegDriver(const std::string& url, const char* password) : runner(thread) {
        session = new MultipartSession(url, TestCam::kUser, password, &thread);
        session->onEnded = &endedCallback;
        session->onError = &errorCallback;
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
        const bool whole = bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 &&
                           bytes[bytes.size() - 2] == 0xFF && bytes[bytes.size() - 1] == 0xD9;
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
    FunctionCallback endedCallback{[this](void*, int) { return Note(ended); }};
    FunctionCallback errorCallback{[this](void*, int) {
        lastStatus = session->LastStatusCode();
        Note(errors);
        return 2;
    }};
};

TEST(MultipartSessionE2eTest, StreamsWholeJpegImagesAndStops) {
    TestCam cam;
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
