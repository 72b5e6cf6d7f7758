// RtspRtpSession against the local test camera, driven by a bare network loop on a thread of
// its own (no application): the request sequence, the stream it delivers to an H.264 parser,
// TEARDOWN, a stream held past the camera's session timeout, and the failures an owner sees.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "rtp/RtpH264Parser.h"
#include "session/RtspRtpSession.h"
#include "session/SdpDescription.h"
#include "support/LoopRunner.h"
#include "support/RecordingObserver.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Everything the session reports, recorded on the loop thread under the runner's lock.
struct Record {
    int started = 0;
    int ended = 0;
    int errors = 0;
    int lastCurlCode = 0;
    long lastStatusCode = 0;
    size_t frames = 0;
    size_t pictures = 0;  // frames that begin a picture; an encoder may cut one into slices
    int brokenFrames = 0;
    std::vector<uint8_t> firstFrame;
    Clock::time_point firstFrameAt{};
    Clock::time_point lastFrameAt{};
    Clock::duration longestGap{};
};

// Whether the first slice in an Annex B frame is the first of its picture: its slice header
// begins with first_mb_in_slice = 0, the one-bit Exp-Golomb code "1".
bool StartsPicture(std::span<const uint8_t> bytes) {
    constexpr uint8_t kNonIdrSlice = 1;
    constexpr uint8_t kIdrSlice = 5;
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
        const uint8_t type = bytes[i + 3] & 0x1F;
        if (type == kNonIdrSlice || type == kIdrSlice) return (bytes[i + 4] & 0x80) != 0;
    }
    return false;
}

/// A session, the H.264 parser its description calls for, and a sink that counts frames.
class Driver : public FrameSink {
public:
    Driver(const std::string& url, StreamTransport transport, const char* password = TestCam::kPassword)
        : runner(thread) {
        session = new RtspRtpSession(url, TestCam::kUser, password, &thread);
        session->SetTransport(transport);
        observer.started = [this](Session&) { Report([](Record& r) { ++r.started; }); };
        observer.ended = [this](Session&) { Report([](Record& r) { ++r.ended; }); };
        observer.error = [this](Session& reporter) {
            Report([&reporter](Record& r) {
                ++r.errors;
                r.lastCurlCode = reporter.LastCurlCode();
                r.lastStatusCode = reporter.LastStatusCode();
            });
            return retryOnError;
        };
        // The released session goes at the loop's next iteration; the driver must forget it.
        observer.released = [this](Session&) {
            if (parser) parser->Detach(session);
            session = nullptr;
        };
        observer.described = [this](Session&, const std::string&) { CreateParser(); };
        session->SetObserver(&observer);
        session->Start();
        runner.Start();
    }
    ~Driver() override {
        runner.RunOnLoop([this] {
            if (session != nullptr) {
                if (parser) parser->Detach(session);
                delete session;
            }
        });
        runner.Finish();
    }

    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override {
        std::lock_guard lock(runner.mutex);
        const auto now = Clock::now();
        if (record.frames == 0) {
            record.firstFrame.assign(frame->Bytes().begin(), frame->Bytes().end());
            record.firstFrameAt = now;
        } else {
            record.longestGap = std::max(record.longestGap, now - record.lastFrameAt);
        }
        record.lastFrameAt = now;
        ++record.frames;
        record.pictures += StartsPicture(frame->Bytes()) ? 1 : 0;
        runner.changed.notify_all();
    }
    void NotifyOutputs(int) override {
        std::lock_guard lock(runner.mutex);
        ++record.brokenFrames;
    }

    Record Snapshot() {
        std::lock_guard lock(runner.mutex);
        return record;
    }
    bool WaitUntil(const std::function<bool(const Record&)>& done, std::chrono::milliseconds limit) {
        return runner.WaitUntil([&] { return done(record); }, limit);
    }
    StreamStatistics ParserStatistics() {
        StreamStatistics statistics;
        runner.RunOnLoop([&] {
            if (parser) statistics = *parser->Statistics();
        });
        return statistics;
    }

    NetworkThread thread;
    LoopRunner runner;
    RtspRtpSession* session = nullptr;  // deleted by the driver, or by the loop once released
    std::unique_ptr<RtpH264Parser> parser;
    bool retryOnError = false;

private:
    int Report(std::function<void(Record&)> change) {
        std::lock_guard lock(runner.mutex);
        change(record);
        runner.changed.notify_all();
        return 0;
    }

    // What the input filter does when the description arrives.
    void CreateParser() {
        const SdpMedia* media = session->Description()->FindMedia("");
        parser = std::make_unique<RtpH264Parser>(media->payloadType, media->clockRate, media->firstParameterSet,
                                                 media->moreParameterSets);
        parser->owner = this;
        parser->Attach(session);
    }

    Record record;
    RecordingObserver observer;
};

std::string AnnexB(const std::string& nalUnit) { return std::string("\0\0\0\1", 4) + nalUnit; }

// Streams for `seconds` and checks what arrived: every frame, none lost, SPS and PPS first.
void StreamAndCheck(Driver& driver, std::chrono::seconds seconds) {
    ASSERT_TRUE(driver.WaitUntil([](const Record& r) { return r.started == 1; }, 10s));
    const auto began = Clock::now();
    std::this_thread::sleep_for(seconds);
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();

    const Record record = driver.Snapshot();
    EXPECT_EQ(record.errors, 0);
    EXPECT_NEAR(double(record.pictures), elapsed * 25, elapsed * 25 * 0.2) << "pictures at 25 fps";
    EXPECT_GE(record.frames, record.pictures);
    EXPECT_LT(record.longestGap, 1s);
    const StreamStatistics statistics = driver.ParserStatistics();
    EXPECT_EQ(statistics.lostPackets, 0u);
    EXPECT_EQ(statistics.brokenFrames, 0u);
    EXPECT_EQ(record.brokenFrames, 0);

    const SdpMedia* media = driver.session->Description()->FindMedia("");
    const std::string parameterSets = AnnexB(media->firstParameterSet) + AnnexB(media->moreParameterSets.at(0));
    const std::string first(record.firstFrame.begin(), record.firstFrame.end());
    EXPECT_EQ(first.substr(0, parameterSets.size()), parameterSets)
        << "the first frame starts with the SDP's SPS and PPS";
}

// Stop sends TEARDOWN (after the RECEIVE in flight, on TCP) and the session detaches.
void StopAndCheck(Driver& driver, TestCam& cam) {
    bool stopResult = true;
    ASSERT_TRUE(driver.runner.RunOnLoop([&] { stopResult = driver.session->Stop(); }));
    EXPECT_FALSE(stopResult) << "a stop is under way";
    EXPECT_TRUE(driver.WaitUntil([](const Record& r) { return r.ended == 1; }, 5s));
    EXPECT_TRUE(cam.WaitForSessions(1, 1, 5s)) << "TEARDOWN reached the camera\n" << cam.Output();
    RtspState state{};
    driver.runner.RunOnLoop([&] { state = driver.session->CurrentRtspState(); });
    EXPECT_EQ(state, RtspState::Idle) << Name(state);
}

struct TransportCase {
    const char* name;
    StreamTransport transport;
    const char* transportAnswer;  // what the camera's Transport header begins with
};

class RtspSessionTest : public testing::TestWithParam<TransportCase> {};

TEST_P(RtspSessionTest, StreamsFiveSecondsAndTearsDown) {
    TestCam cam;
    Driver driver(cam.RtspUrl(), GetParam().transport);
    StreamAndCheck(driver, 5s);

    std::string streamUri, contentBase, transport;
    driver.runner.RunOnLoop([&] {
        streamUri = driver.session->StreamUri();
        contentBase = driver.session->ContentBase();
        transport = driver.session->Headers().at("Transport");
    });
    EXPECT_EQ(contentBase, cam.RtspUrl("") + "/");
    EXPECT_EQ(streamUri, contentBase + "stream=0");
    EXPECT_EQ(transport.rfind(GetParam().transportAnswer, 0), 0u) << transport;
    StopAndCheck(driver, cam);
}

// The camera announces "timeout=10"; the stream must outlive it without a gap.
TEST_P(RtspSessionTest, OutlivesTheSessionTimeout) {
    TestCam cam({"--session-timeout", "10"});
    Driver driver(cam.RtspUrl(), GetParam().transport);
    StreamAndCheck(driver, 14s);
    EXPECT_EQ(cam.SessionsEnded(), 0) << cam.Output();
    uint32_t keepAliveMs = 0;
    driver.runner.RunOnLoop([&] { keepAliveMs = driver.session->KeepAliveMs(); });
    EXPECT_EQ(keepAliveMs, 8000u) << "80% of the announced timeout";
    StopAndCheck(driver, cam);
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspSessionTest,
                         testing::Values(TransportCase{"Tcp", StreamTransport::RtspInterleaved, "RTP/AVP/TCP;unicast"},
                                         TransportCase{"Udp", StreamTransport::UdpUnicast, "RTP/AVP;unicast"}),
                         [](const testing::TestParamInfo<TransportCase>& info) { return info.param.name; });

TEST(RtspSessionFailureTest, WrongPasswordEndsInOnErrorWith401) {
    TestCam cam;
    Driver driver(cam.RtspUrl(), StreamTransport::RtspInterleaved, "wrong");
    ASSERT_TRUE(driver.WaitUntil([](const Record& r) { return r.ended == 1; }, 10s));
    const Record record = driver.Snapshot();
    EXPECT_EQ(record.errors, 1);
    EXPECT_EQ(record.lastCurlCode, 0);
    EXPECT_EQ(record.lastStatusCode, 401);
    EXPECT_EQ(record.started, 0);
}

TEST(RtspSessionFailureTest, RefusedConnectionEndsInOnErrorWithCurlCode) {
    // A bound socket that never listens: connections to its port are refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/tarn-media/media.amp";
    {
        Driver driver(url, StreamTransport::RtspInterleaved);
        ASSERT_TRUE(driver.WaitUntil([](const Record& r) { return r.ended == 1; }, 10s));
        const Record record = driver.Snapshot();
        EXPECT_EQ(record.errors, 1);
        EXPECT_EQ(record.lastCurlCode, 7) << "CURLE_COULDNT_CONNECT";
        EXPECT_EQ(record.lastStatusCode, -1);
    }
    close(fd);
}

// libcurl 7.88 ends the RECEIVE with CURLE_OK and nothing delivered when the camera goes away;
// the session must take that as a lost connection and schedule a retry.
TEST(RtspSessionFailureTest, CameraGoneMidStreamIsAFailureWithRetry) {
    TestCam cam;
    Driver driver(cam.RtspUrl(), StreamTransport::RtspInterleaved);
    driver.retryOnError = true;
    ASSERT_TRUE(driver.WaitUntil([](const Record& r) { return r.frames >= 25; }, 10s));
    cam.Stop(SIGKILL);
    ASSERT_TRUE(driver.WaitUntil([](const Record& r) { return r.errors >= 1; }, 5s));
    const Record record = driver.Snapshot();
    EXPECT_EQ(record.lastCurlCode, 52) << "CURLE_GOT_NOTHING";
    SessionState state{};
    driver.runner.RunOnLoop([&] { state = driver.session->State(); });
    EXPECT_EQ(state, SessionState::Recovering) << Name(state);
    // It stays put until the retry: no request loop on a dead connection.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(driver.Snapshot().errors, 1);
}

}  // namespace
