// The streaming test camera itself (tests/support/StreamingRtspCamera), checked against
// independent references before other tests trust its log: the digest examples of RFC 7616,
// the clip it plays, and GStreamer's own RTSP client and H.264 decoder (rtspsrc, openh264dec)
// playing it with each habit on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/ChildProcess.h"
#include "support/H264Clip.h"
#include "support/RtspLoginCheck.h"
#include "support/RunOutput.h"
#include "support/StreamingRtspCamera.h"

namespace {

using namespace std::chrono_literals;
using Options = StreamingRtspCamera::Options;

// RFC 7616 section 3.9.1: the same request answered with MD5 and with SHA-256.
TEST(StreamingCameraLogin, DigestResponsesMatchTheRfcExamples) {
    const auto response = [](const char* algorithm) {
        return RtspLoginCheck::Response(algorithm, "Mufasa", "http-auth@example.org", "Circle of Life", "GET",
                                        "/dir/index.html", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "00000001",
                                        "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "auth");
    };
    EXPECT_EQ(response("MD5"), "8ca523f5e9506fed4657c9700eebdbec");
    EXPECT_EQ(response("SHA-256"), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

TEST(StreamingCameraLogin, ChecksEveryPartOfADigestAndCountsNcUp) {
    RtspLoginCheck check(CameraLogin::DigestMd5Qop, "root", "kelp", "cam", "abc", "op");
    const std::string uri = "rtsp://127.0.0.1:1/media.amp";
    const auto credentials = [&](const std::string& method, const std::string& nc, const std::string& password) {
        return "Digest username=\"root\", realm=\"cam\", nonce=\"abc\", uri=\"" + uri + "\", qop=auth, nc=" + nc +
               ", cnonce=\"xyz\", opaque=\"op\", response=\"" +
               RtspLoginCheck::Response("MD5", "root", "cam", password, method, uri, "abc", nc, "xyz", "auth") + "\"";
    };
    EXPECT_EQ(check.Check("DESCRIBE", uri, credentials("DESCRIBE", "00000001", "kelp")), "");
    EXPECT_EQ(check.Check("SETUP", uri, credentials("SETUP", "00000002", "kelp")), "");
    EXPECT_NE(check.Check("PLAY", uri, credentials("PLAY", "00000002", "kelp")), "") << "nc must count up";
    EXPECT_NE(check.Check("PLAY", uri, credentials("PLAY", "00000003", "wrong")), "");
    EXPECT_NE(check.Check("PLAY", uri, credentials("SETUP", "00000004", "kelp")), "") << "the method is covered";
    EXPECT_NE(check.Check("PLAY", uri + "/x", credentials("PLAY", "00000005", "kelp")), "") << "so is the URI";
    EXPECT_EQ(check.Check("PLAY", uri, credentials("PLAY", "00000006", "kelp")), "");

    RtspLoginCheck basic(CameraLogin::Basic, "root", "kelp", "cam", "", "");
    EXPECT_EQ(basic.Check("PLAY", uri, "Basic cm9vdDprZWxw"), "");
    EXPECT_NE(basic.Check("PLAY", uri, "Basic cm9vdDprZWxx"), "");
    EXPECT_NE(basic.Check("PLAY", uri, ""), "");
}

TEST(StreamingCameraClip, HoldsTwoGopsWithParameterSetsInBand) {
    const auto clip = H264Clip::Load(VIDSONDE_SOURCE_DIR "/tests/data/h264/testsrc-160x120-25fps.h264", 140);
    ASSERT_TRUE(clip.has_value());
    ASSERT_EQ(clip->AccessUnits().size(), 50u);
    EXPECT_TRUE(clip->AccessUnits()[0].key);
    EXPECT_TRUE(clip->AccessUnits()[25].key);
    EXPECT_EQ(clip->ProfileLevelId().substr(0, 2), "42") << "constrained baseline";
    for (const auto& unit : clip->AccessUnits())
        for (const std::string& payload : unit.payloads) {
            EXPECT_LE(payload.size(), 140u);
        }
    // The key pictures begin with SPS, PPS, as the depacketizer of a camera without
    // sprop-parameter-sets needs them.
    EXPECT_EQ(clip->AccessUnits()[25].payloads[0], clip->Sps());
    EXPECT_EQ(clip->AccessUnits()[25].payloads[1], clip->Pps());
}

struct ReferenceCase {
    const char* name;
    Options options;
};

Options With(std::function<void(Options&)> change) {
    Options options;
    change(options);
    return options;
}

void PrintTo(const ReferenceCase& c, std::ostream* out) { *out << c.name; }

// GStreamer's client offers no SHA-256 or qop digest, mixes a stale SSRC into the stream and
// waits for a DESCRIBE body byte that never comes, as many clients would; those habits are
// held to their RFC examples and to vidsonde's rows only.
class StreamingCameraReference : public testing::TestWithParam<ReferenceCase> {};

// The lines of GStreamer's output that say what went wrong, ahead of the thousands of buffer lines.
std::string ErrorLines(const std::string& output) {
    std::string lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string_view line(output.data() + start, end - start);
        if (line.find("ERROR") != std::string_view::npos || line.find("WARNING") != std::string_view::npos ||
            line.find("rror:") != std::string_view::npos)
            lines.append(line).push_back('\n');
        start = end + 1;
    }
    return lines;
}

// GStreamer's client logs in, answers the camera's requests, decodes every picture and tears down;
// the camera's log agrees.
TEST_P(StreamingCameraReference, GStreamerPlaysAndDecodesIt) {
    const char* launch = "/usr/bin/gst-launch-1.0";
    if (access(launch, X_OK) != 0) GTEST_SKIP() << "no gst-launch-1.0";
    Options options = GetParam().options;
    // GStreamer's client keeps a TCP session alive with its RTCP alone, no request.
    options.expireSessions = false;
    StreamingRtspCamera camera(options);
    ASSERT_TRUE(camera.Ready());
    ChildProcess client({launch, "-e", "-v", "rtspsrc", "location=" + camera.Url(), "protocols=tcp", "user-id=root",
                         "user-pw=kelp", "latency=0", "!", "rtph264depay", "!", "h264parse", "!", "openh264dec", "!",
                         "fakesink", "silent=false", "sync=false"});
    ASSERT_TRUE(camera.WaitFor([](const StreamingCameraLog& log) { return log.plays == 1; }, 10s))
        << client.Output() << camera.Log().Text();
    std::this_thread::sleep_for(5s);
    // GStreamer's client drops the connection without TEARDOWN when a request of the camera's
    // crosses its stop, so the camera falls quiet and its last request is answered first.
    camera.HoldRequests();
    std::this_thread::sleep_for(200ms);  // a request being written as the hold began
    EXPECT_TRUE(camera.WaitFor([](const StreamingCameraLog& log) { return log.Unanswered() == 0; }, 2s));
    client.Signal(SIGINT);
    EXPECT_EQ(client.Wait(15s), 0) << ErrorLines(client.Output()) << client.Output();
    camera.WaitFor([](const StreamingCameraLog& log) { return !log.Of("TEARDOWN").empty(); }, 5s);
    camera.Stop();
    const StreamingCameraLog log = camera.Log();
    SCOPED_TRACE(log.Text());
    EXPECT_EQ(log.Of("TEARDOWN").size(), 1u);
    for (const auto& request : log.requests) EXPECT_EQ(request.refused, "") << request.method;
    EXPECT_EQ(log.Unanswered(), 0);
    EXPECT_GT(log.packets, 1000u);
    // Pictures decoded: every one sent, but for the few in flight when the client stopped.
    const int decoded = Count(client.Output(), "last-message = chain");
    EXPECT_LE(decoded, int(log.accessUnits));
    EXPECT_GE(decoded, int(log.accessUnits) - 10);
}

INSTANTIATE_TEST_SUITE_P(
    Habits, StreamingCameraReference,
    testing::Values(ReferenceCase{"Plain", {}}, ReferenceCase{"DigestAfterHtml401", With([](Options& o) {
                                                                  o.login = CameraLogin::DigestMd5;
                                                                  o.unauthorizedFirst = true;
                                                              })},
                    ReferenceCase{"Basic", With([](Options& o) { o.login = CameraLogin::Basic; })},
                    ReferenceCase{"AnswersSplitLowerCaseWithCrLf", With([](Options& o) {
                                      o.lowerCaseHeaders = true;
                                      o.splitAnswers = true;
                                      o.crlfAfterAnswers = true;
                                  })},
                    ReferenceCase{"CameraRequests", With([](Options& o) {
                                      o.cameraRequestWithDollar = true;
                                      o.cameraOptions = true;
                                  })},
                    ReferenceCase{"FrameWithPlayAnswer", With([](Options& o) { o.frameWithPlayAnswer = true; })},
                    ReferenceCase{"StrayCrLf", With([](Options& o) { o.strayCrlfEvery = 100; })}),
    [](const testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

}  // namespace
