/*
 * Checks how the stream specifications turn options, transport and host into URL text. The tests
 * build a specification for a case, set its public fields and compare what it appends or returns.
 * The transport is set after construction; it picks the scheme and, for the TarnLive form, the
 * path as well, so one object can switch between RTSP and HTTP. Where IsCompleteUrl holds, the
 * host handed to MakeUrl leaves no trace in the result.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "camera/PlainStreamSpecification.h"
#include "camera/StreamSpecification.h"
#include "camera/TarnLiveStreamSpecification.h"

namespace {

constexpr int32_t kUdp = 1, kUdpMulticast = 2, kRtp = 4, kTcp = 5, kHttp = 7, kHttpCommands = 8;

struct LiveCase {
    const char* name;
    int32_t transport;
    VideoOptions options;
    uint16_t cameraNumber;
    const char* path;
};

// The braces fill VideoOptions by position, so the parameters must keep this order. Two swapped
// uint32_t values would still compile and quietly test the wrong parameter.
VideoOptions Video(const char* resolution, const char* fps, uint32_t compression, uint32_t codec, uint32_t bitrate,
                   uint32_t maxBitrate, uint32_t priority, uint32_t gop) {
    return {resolution, fps, compression, codec, bitrate, maxBitrate, priority, gop};
}

TEST(TarnLiveStreamSpecificationTest, PathFromVideoOptions) {
    const VideoOptions defaults;
    // No option here is zero or empty, so each one shows up in the path, and the numbers differ,
    // so a swapped pair would be seen.
    const VideoOptions all = Video("640x480", "30000/1001", 30, kCodecH264, 2000, 3000, 3, 32);
    // An option that is zero or empty leaves its parameter out. On the HTTP path the '?' appears
    // only with a first parameter, and each parameter brings its own '&', hence "?&" there and no
    // '?' for the defaults. Bitrate parameters depend on the codec: JPEG drops them, H.264 and
    // H.265 keep them. Priority 2 is written as framerate, 3 as quality, and 0 not at all.
    const LiveCase cases[] = {
        {"rtsp defaults", kTcp, defaults, 0, "/tarn-media/media.amp?audio=0&videocodec=h264"},
        {"http defaults", kHttp, defaults, 0, "/tarn-cgi/mjpg/video.cgi"},
        {"http commands defaults", kHttpCommands, defaults, 0, "/tarn-cgi/mjpg/video.cgi"},
        {"every parameter, in order", kUdp, all, 0,
         "/tarn-media/media.amp?audio=0&videocodec=h264&resolution=640x480&fps=30000/1001&compression=30"
         "&videobitrate=2000&videomaxbitrate=3000&videobitratepriority=quality&videokeyframeinterval=32"},
        {"jpeg drops bitrate parameters", kTcp, Video("640x480", "5", 50, kCodecJpeg, 2000, 3000, 1, 32), 0,
         "/tarn-media/media.amp?audio=0&videocodec=jpeg&resolution=640x480&fps=5&compression=50"},
        {"h265 keeps bitrate parameters", kTcp, Video("", "", 0, kCodecH265, 800, 900, 0, 50), 0,
         "/tarn-media/media.amp?audio=0&videocodec=h265&videobitrate=800&videomaxbitrate=900&videokeyframeinterval=50"},
        {"unknown codec reads as jpeg", kTcp, Video("", "", 0, 9, 2000, 0, 0, 0), 0,
         "/tarn-media/media.amp?audio=0&videocodec=jpeg"},
        {"http keeps h264 bitrate", kHttp, Video("", "", 0, kCodecH264, 500, 0, 0, 0), 0,
         "/tarn-cgi/mjpg/video.cgi?&videobitrate=500"},
        {"http jpeg resolution", kHttp, Video("320x240", "", 0, kCodecJpeg, 500, 0, 2, 0), 0,
         "/tarn-cgi/mjpg/video.cgi?&resolution=320x240"},
        {"negative compression wraps", kTcp, Video("", "", uint32_t(-1), kCodecH264, 0, 0, 0, 0), 0,
         "/tarn-media/media.amp?audio=0&videocodec=h264&compression=4294967295"},
        {"priority names", kTcp, Video("", "", 0, kCodecH264, 0, 0, 2, 0), 0,
         "/tarn-media/media.amp?audio=0&videocodec=h264&videobitratepriority=framerate"},
        {"camera number last", kUdpMulticast, Video("1x1", "", 0, kCodecH264, 0, 0, 0, 0), 3,
         "/tarn-media/media.amp?audio=0&videocodec=h264&resolution=1x1&camera=3"},
    };
    for (const LiveCase& c : cases) {
        TarnLiveStreamSpecification spec(c.options);
        spec.transport = c.transport;
        spec.cameraNumber = c.cameraNumber;
        // AppendPath must add to the string and not replace it, because the scheme and host are
        // already in place when a URL is put together.
        std::string path = "kept";
        spec.AppendPath(path);
        EXPECT_EQ(path, std::string("kept") + c.path) << c.name;
        EXPECT_FALSE(spec.IsCompleteUrl()) << c.name;
    }
}

TEST(TarnLiveStreamSpecificationTest, UrlTakesSchemeAndHost) {
    TarnLiveStreamSpecification spec(Video("640x480", "", 0, kCodecH264, 2000, 0, 3, 0));
    EXPECT_EQ(spec.MakeUrl("192.168.0.90"),
              "rtsp://192.168.0.90/tarn-media/media.amp?audio=0&videocodec=h264&resolution=640x480"
              "&videobitrate=2000&videobitratepriority=quality");
    // The transport is read at each call, so the same object now gives the HTTP path, which
    // carries neither the audio nor the videocodec parameter.
    spec.transport = kHttp;
    EXPECT_EQ(spec.MakeUrl("10.0.0.1"),
              "http://10.0.0.1/tarn-cgi/mjpg/video.cgi?&resolution=640x480&videobitrate=2000"
              "&videobitratepriority=quality");
    // The display form always reads rtsp://.
    EXPECT_EQ(spec.DisplayUrl("10.0.0.1"),
              "rtsp://10.0.0.1/tarn-cgi/mjpg/video.cgi?&resolution=640x480&videobitrate=2000"
              "&videobitratepriority=quality");
}

TEST(StreamSpecificationTest, SchemeByTransport) {
    const std::pair<int32_t, const char*> cases[] = {
        {kUdp, "rtsp://"},  {kUdpMulticast, "rtsp://"}, {3, "rtsp://"},
        {kRtp, "rtp://"},   {kTcp, "rtsp://"},          {6, "rtsp://"},
        {kHttp, "http://"}, {kHttpCommands, "http://"}, {0, "rtsp://"},
        {-1, "rtsp://"},
    };
    StreamSpecification base;
    PlainStreamSpecification plain("/x");
    for (const auto& [transport, scheme] : cases) {
        // The cast gives both pointers one type; without it the braced list has no common element
        // type and the loop does not compile.
        for (StreamSpecification* spec : {&base, static_cast<StreamSpecification*>(&plain)}) {
            spec->transport = transport;
            std::string url;
            spec->AppendScheme(url);
            EXPECT_EQ(url, scheme) << transport;
        }
    }
}

TEST(StreamSpecificationTest, PlainMulticastUrl) {
    StreamSpecification spec;
    EXPECT_EQ(spec.transport, kTcp);
    EXPECT_TRUE(spec.IsCompleteUrl());
    // With no address or port set the URL is made of zeros; the host argument is ignored even
    // then.
    EXPECT_EQ(spec.MakeUrl("10.0.0.1"), "rtp://0.0.0.0:0");
    // inet_pton stores the octets in network byte order, and the address is printed from that
    // form. The port is a plain host-order number: 50000 prints as 50000.
    ASSERT_EQ(inet_pton(AF_INET, "239.1.2.254", &spec.multicastAddress), 1);
    spec.multicastPort = 50000;
    spec.transport = kRtp;
    EXPECT_EQ(spec.MakeUrl("10.0.0.1"), "rtp://239.1.2.254:50000");
    EXPECT_EQ(spec.DisplayUrl("10.0.0.1"), "rtp://239.1.2.254:50000");
}

TEST(PlainStreamSpecificationTest, CompleteUrlOrPath) {
    struct Case {
        const char* url;
        int32_t transport;
        bool complete;
        const char* expected;
    };
    const Case cases[] = {
        {"rtsp://10.0.0.1/x", kTcp, true, "rtsp://10.0.0.1/x"},
        {"rtp://239.0.0.1:5000", kTcp, true, "rtp://239.0.0.1:5000"},
        {"http://10.0.0.1/mjpg", kHttp, true, "http://10.0.0.1/mjpg"},
        {"/x", kTcp, false, "rtsp://10.0.0.9/x"},
        {"/x", kHttp, false, "http://10.0.0.9/x"},
        {"/ab:cd", kTcp, true, "/ab:cd"},
        {"ab:c", kTcp, false, "rtsp://10.0.0.9ab:c"},  // shorter than 5: a path
        {"/abcd:", kTcp, false, "rtsp://10.0.0.9/abcd:"},
    };
    for (const Case& c : cases) {
        PlainStreamSpecification spec(c.url);
        spec.transport = c.transport;
        EXPECT_EQ(spec.IsCompleteUrl(), c.complete) << c.url;
        EXPECT_EQ(spec.MakeUrl("10.0.0.9"), c.expected) << c.url;
    }
}

}  // namespace
