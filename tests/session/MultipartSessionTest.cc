#include "session/MultipartSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "session/HttpJpegParser.h"
#include "support/FunctionCallback.h"
#include "support/LoopRunner.h"
#include "support/TinyHttpServer.h"

namespace {

using namespace std::chrono_literals;

/// A multipart session with its JPEG parser on a running loop; what it reports is recorded
/// under the runner's lock.
class MultipartSessionTest : public testing::Test, public FrameSink {
protected:
    void Start(const std::string& url) {
        session = new MultipartSession(url, "user", "secret", &thread);
        session->onStarted = &started;
        session->onEnded = &ended;
        session->onError = &error;
        parser.sink = this;
        parser.Attach(session);
        session->Start();
        runner.Start();
    }
    void TearDown() override {
        runner.RunOnLoop([this] { delete session; });
        runner.Finish();
        EXPECT_EQ(parser.AttachedSession(), nullptr) << "a deleted session leaves its parser detached";
    }
    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override {
        std::lock_guard lock(runner.mutex);
        frames.emplace_back(frame->Bytes().begin(), frame->Bytes().end());
        runner.changed.notify_all();
    }
    void NotifyOutputs(int) override {}
    int Note(int& counter) { return runner.Note(counter); }

    NetworkThread thread;
    LoopRunner runner{thread};
    HttpJpegParser parser;
    MultipartSession* session = nullptr;
    std::vector<std::string> frames;
    int startedCount = 0, endedCount = 0, errorCount = 0;
    long lastStatus = 0;
    FunctionCallback started{[this](void*, int) { return Note(startedCount); }};
    FunctionCallback ended{[this](void*, int) { return Note(endedCount); }};
    FunctionCallback error{[this](void*, int) {
        lastStatus = session->LastStatusCode();
        Note(errorCount);
        return 2;  // no retry
    }};
};

std::string Part(const std::string& content) {
    return "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
           content + "\r\n";
}

TEST_F(MultipartSessionTest, FeedsThePartsAndStopsWhenTheStreamEnds) {
    TinyHttpServer server({"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n"
                           "Connection: close\r\n\r\n" +
                           Part("\xff\xd8one\xff\xd9") + Part("\xff\xd8two\xff\xd9")});
    Start("http://127.0.0.1:" + std::to_string(server.Port()) + "/tarn-cgi/mjpg/video.cgi");
    ASSERT_TRUE(runner.WaitUntil([&] { return endedCount == 1; }, 5s));
    EXPECT_EQ(startedCount, 1);
    EXPECT_EQ(errorCount, 0);
    EXPECT_EQ(frames, (std::vector<std::string>{"\xff\xd8one\xff\xd9", "\xff\xd8two\xff\xd9"}));
    EXPECT_EQ(server.Requests().at(0).rfind("GET /tarn-cgi/mjpg/video.cgi HTTP/1.1\r\n", 0), 0u);
}

TEST_F(MultipartSessionTest, AnErrorStatusIsReported) {
    TinyHttpServer server({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
    Start("http://127.0.0.1:" + std::to_string(server.Port()) + "/nothing");
    ASSERT_TRUE(runner.WaitUntil([&] { return endedCount == 1; }, 5s));
    EXPECT_EQ(errorCount, 1);
    EXPECT_EQ(lastStatus, 404);
    EXPECT_TRUE(frames.empty());
}

}  // namespace
