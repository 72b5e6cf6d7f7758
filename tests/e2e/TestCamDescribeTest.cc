// What the test camera announces and whom it lets in: OPTIONS, DESCRIBE, shared media, logins.
// Checked from the outside with libcurl: other end-to-end tests rely on the camera.

#include <gtest/gtest.h>

#include "e2e/TestCamSupport.h"

namespace {

using namespace testcam_test;

// Checks what the camera says before any media flows, and to whom: the SDP and Content-Base of
// DESCRIBE, the login schemes it offers and accepts, and which requests share one media. Most
// tests start a camera, send one request per client and compare the RTSP status or search the SDP
// text. A call's CURLcode only tells that an answer came; a refusal such as 401 still gives
// CURLE_OK and shows in Status. Some tests go on to receive RTP, to show that the announced stream
// can really be played.
TEST_F(TestCamTest, AnswersOptionsWithoutLoginAndDescribesH264) {
    TestCam cam;
    RtspClient client(cam.RtspUrl(), nullptr, nullptr);
    ASSERT_EQ(client.Options(), CURLE_OK);
    EXPECT_EQ(client.Status(), 200);

    RtspClient login(cam.RtspUrl());
    ASSERT_EQ(login.Describe(), CURLE_OK);
    ASSERT_EQ(login.Status(), 200);
    const std::string& sdp = login.Body();
    EXPECT_NE(sdp.find("m=video 0 RTP/AVP 96"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:96 H264/90000"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("sprop-parameter-sets="), std::string::npos) << sdp;
    // The control is relative: joined to the Content-Base checked below it gives
    // /tarn-media/media.amp/stream=0.
    EXPECT_NE(sdp.find("a=control:stream=0"), std::string::npos) << sdp;
    EXPECT_EQ(login.Header("Content-Base"),
              "rtsp://127.0.0.1:" + std::to_string(cam.rtspPort()) + "/tarn-media/media.amp/");
}

// JPEG has the fixed payload type 26 in the RTP audio/video profile, unlike H.264 and H.265, which
// use the dynamic type 96 here.
TEST_F(TestCamTest, DescribesJpegOnPayloadType26) {
    TestCam cam;
    RtspClient client(cam.RtspUrl("videocodec=jpeg"));
    ASSERT_EQ(client.Describe(), CURLE_OK);
    ASSERT_EQ(client.Status(), 200);
    EXPECT_NE(client.Body().find("m=video 0 RTP/AVP 26"), std::string::npos) << client.Body();
    EXPECT_NE(client.Body().find("a=rtpmap:26 JPEG/90000"), std::string::npos) << client.Body();
}

TEST_F(TestCamTest, SharesOneMediaPerDistinctStreamParameters) {
    TestCam cam;
    // Returns the client by unique_ptr so that it outlives the call. The check is an EXPECT
    // because ASSERT macros need a function that returns void.
    const auto describe = [&](const std::string& query) {
        auto client = std::make_unique<RtspClient>(cam.RtspUrl(query));
        EXPECT_EQ(client->Describe(), CURLE_OK);
        return client;
    };
    // Cuts the attribute up to the next space, so "a=ssrc:1234 cname:x" gives "a=ssrc:1234".
    // Without such a line the result is empty.
    const auto ssrcOf = [](const RtspClient& client) {
        const size_t at = client.Body().find("a=ssrc:");
        return at == std::string::npos ? std::string() : client.Body().substr(at, client.Body().find(' ', at) - at);
    };
    // Held open together, so the first media is still alive when the others ask.
    auto first = describe("videocodec=h264&resolution=320x240");
    // The query differs in text only: audio=0 must not lead to a second media.
    auto same = describe("videocodec=h264&resolution=320x240&audio=0");
    auto other = describe("videocodec=h264&resolution=160x120");
    // Two missing SSRCs would compare equal below, so the first must be present.
    ASSERT_FALSE(ssrcOf(*first).empty()) << first->Body();
    EXPECT_EQ(ssrcOf(*same), ssrcOf(*first));
    EXPECT_NE(ssrcOf(*other), ssrcOf(*first));
}

TEST_F(TestCamTest, LoginIsRequiredForDescribe) {
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        // The schemes libcurl may use for this login, as a bit mask; the wrong password is tried
        // with both allowed.
        long methods;
        long status;
    };
    const Case cases[] = {
        {"no login", nullptr, nullptr, CURLAUTH_BASIC, 401},
        {"wrong password", TestCam::kUser, "wrong", CURLAUTH_BASIC | CURLAUTH_DIGEST, 401},
        {"wrong user", "admin", TestCam::kPassword, CURLAUTH_DIGEST, 401},
        {"basic", TestCam::kUser, TestCam::kPassword, CURLAUTH_BASIC, 200},
        {"digest", TestCam::kUser, TestCam::kPassword, CURLAUTH_DIGEST, 200},
    };
    TestCam cam;
    for (const Case& c : cases) {
        // A fresh client per case, so no login carries over from the case before.
        RtspClient client(cam.RtspUrl(), c.user, c.password, c.methods);
        ASSERT_EQ(client.Describe(), CURLE_OK) << c.name;
        EXPECT_EQ(client.Status(), c.status) << c.name;
    }
    TestCam open({"--no-auth"});
    RtspClient anonymous(open.RtspUrl(), nullptr, nullptr);
    ASSERT_EQ(anonymous.Describe(), CURLE_OK);
    EXPECT_EQ(anonymous.Status(), 200);
}

TEST_F(TestCamTest, AcceptsRenewStreamParameter) {
    TestCam cam;
    RtspClient client(cam.RtspUrl());
    ASSERT_NO_FATAL_FAILURE(client.Start());
    // Sent while the stream is playing; the camera must accept it in the middle of a session.
    ASSERT_EQ(client.SetParameter("Renew-Stream: yes\r\n"), CURLE_OK);
    EXPECT_EQ(client.Status(), 200);
    EXPECT_TRUE(client.ReceiveRtp(10));
}

TEST_F(TestCamTest, AudioFirstListsPcmuBeforeTheVideo) {
    TestCam cam({"--audio-first"});
    RtspClient video(cam.RtspUrl("resolution=320x240"));
    // The last argument picks the media by its place in the SDP: with audio first, 1 is the video
    // (payload type 96) and 0 the sound (payload type 0).
    ASSERT_NO_FATAL_FAILURE(video.Start("RTP/AVP/TCP;unicast;interleaved=0-1", 1));
    const std::string& sdp = video.Sdp();
    const size_t audio = sdp.find("m=audio 0 RTP/AVP 0\r\n");
    const size_t videoMedia = sdp.find("m=video 0 RTP/AVP 96\r\n");
    // Both offsets are used as search starts below, so the test stops if either media is missing.
    ASSERT_NE(audio, std::string::npos) << sdp;
    ASSERT_NE(videoMedia, std::string::npos) << sdp;
    EXPECT_LT(audio, videoMedia);
    EXPECT_NE(sdp.find("a=rtpmap:0 PCMU/8000"), std::string::npos) << sdp;
    // The search starts at the audio media, so the first stream=0 found must come before the
    // video. A missing control gives npos, the largest size_t, and fails as well.
    EXPECT_LT(sdp.find("a=control:stream=0", audio), videoMedia) << sdp;
    EXPECT_GT(sdp.find("a=control:stream=1", videoMedia), videoMedia) << sdp;
    ASSERT_TRUE(video.ReceiveRtp(20));
    EXPECT_EQ(video.Rtp().front().payloadType, 96);

    RtspClient sound(cam.RtspUrl("resolution=320x240"));
    ASSERT_NO_FATAL_FAILURE(sound.Start("RTP/AVP/TCP;unicast;interleaved=0-1", 0));
    ASSERT_TRUE(sound.ReceiveRtp(5));
    EXPECT_EQ(sound.Rtp().front().payloadType, 0);
}

TEST_F(TestCamTest, ContentBaseStylesShapeTheDescribeAnswer) {
    struct Case {
        const char* style;
        const char* contentBase;  // after rtsp://127.0.0.1:PORT; nullptr: no header
        const char* control;      // the media's control; PORT stands for the port
    };
    const Case cases[] = {
        {"default", "/tarn-media/media.amp/", "stream=0"},
        {"none", nullptr, "stream=0"},
        {"no-slash", "/tarn-media/media.amp", "stream=0"},
        {"absolute", "/tarn-media/media.amp/", "rtsp://127.0.0.1:PORT/tarn-media/media.amp/stream=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        TestCam cam({"--content-base", c.style});
        const std::string root = "rtsp://127.0.0.1:" + std::to_string(cam.rtspPort());
        // Without Content-Base a client joins the control to the request URL, so this one has
        // no query string (GStreamer would not find the stream behind one).
        RtspClient client(cam.RtspUrl(""));
        // Start has to set up the stream from the announced control, so each style is also tried
        // in use and not only compared as text.
        ASSERT_NO_FATAL_FAILURE(client.Start());
        std::string control = c.control;
        // The port is known only once the camera runs, so the four letters PORT in the table are
        // replaced here.
        if (const size_t port = control.find("PORT"); port != std::string::npos)
            control.replace(port, 4, std::to_string(cam.rtspPort()));
        // The line breaks on both sides force a match of the whole line; otherwise "stream=0"
        // would also be found at the end of an absolute control.
        EXPECT_NE(client.Sdp().find("\r\na=control:" + control + "\r\n"), std::string::npos) << client.Sdp();
        RtspClient describe(cam.RtspUrl(""));
        ASSERT_EQ(describe.Describe(), CURLE_OK);
        // For the style without the header, an empty string is expected.
        EXPECT_EQ(describe.Header("Content-Base"), c.contentBase ? root + c.contentBase : "");
        EXPECT_TRUE(client.ReceiveRtp(10));
    }
}

TEST_F(TestCamTest, AuthSwitchOffersAndAcceptsOnlyTheChosenScheme) {
    for (const auto& [mode, only] : {std::pair{"basic", CURLAUTH_BASIC}, std::pair{"digest", CURLAUTH_DIGEST}}) {
        SCOPED_TRACE(mode);
        TestCam cam({"--auth", mode});
        RtspClient anonymous(cam.RtspUrl(), nullptr, nullptr);
        ASSERT_EQ(anonymous.Describe(), CURLE_OK);
        EXPECT_EQ(anonymous.Status(), 401);
        // The offer is a bit mask, so equality also proves that the other scheme is not offered.
        EXPECT_EQ(anonymous.AuthOffered(), static_cast<long>(only));
        for (long methods : {CURLAUTH_BASIC, CURLAUTH_DIGEST}) {
            // With --auth basic, a Basic login expects 200 and a Digest login 401; with --auth
            // digest it is the other way round.
            const long expected = methods == static_cast<long>(only) ? 200 : 401;
            RtspClient client(cam.RtspUrl(), TestCam::kUser, TestCam::kPassword, methods);
            ASSERT_EQ(client.Describe(), CURLE_OK);
            EXPECT_EQ(client.Status(), expected) << "RTSP with " << methods;
            // The same login is tried over HTTP, since the switch has to govern both protocols.
            EXPECT_EQ(
                FetchMjpeg(cam.MjpegUrl("resolution=160x120"), 1, TestCam::kUser, TestCam::kPassword, methods).status,
                expected)
                << "HTTP with " << methods;
        }
    }
}

}  // namespace
