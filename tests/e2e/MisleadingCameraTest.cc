// Cameras whose description or channel misleads, played by a scripted RTSP server with real
// H.264 pictures (libx264): parameter sets only in the description and RTP before the PLAY
// answer; an H.264 camera that names H265; a video without rtpmap after two audio medias; an
// older session's packets written into the channel. The real binary must take every picture
// the camera sent, know its size and decode it without error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "rtp/EncodedStream.h"
#include "rtp/H26xPacketizer.h"
#include "rtp/RtpFixtures.h"
#include "support/ChildProcess.h"
#include "support/FlatJson.h"
#include "support/RunOutput.h"
#include "support/ScriptedRtspServer.h"

namespace {

using namespace std::chrono_literals;
using Reply = ScriptedRtspServer::Reply;
using Request = ScriptedRtspServer::Request;
using rtp_test::Bytes;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kGroup = 25;  // pictures per group, an IDR first
constexpr int kPictures = 2 * kGroup;
constexpr uint32_t kStreamSsrc = 0x0BB0BB0B;
constexpr uint32_t kStaleSsrc = 0x0AA0AA0A;
constexpr auto kWaitLimit = 40s;

std::string Base64(const Bytes& bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t group = uint32_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                               (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return text;
}

std::string Interleaved(const Bytes& packet) {
    const Bytes frame = rtp_test::Interleaved(0, packet);
    return std::string(frame.begin(), frame.end());
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// What the camera sends: each picture's interleaved RTP packets, and how many of them.
struct Stream {
    std::vector<std::string> pictures;  // interleaved bytes, one entry per picture
    size_t packets = 0;                 // of the stream's source
    size_t stale = 0;                   // of the older session's source
    Bytes sps, pps;
    bool Ok() const { return pictures.size() == size_t(kPictures) && !sps.empty() && !pps.empty(); }
};

/// Two groups of pictures from libx264, with or without their parameter sets in band; with
/// `stale`, an older session's packet comes first and then every fifth packet.
Stream MakeStream(bool setsInBand, bool stale) {
    Stream stream;
    uint16_t sequence = 1000;
    uint16_t staleSequence = 50000;
    size_t written = 0;
    for (int group = 0; group < 2; ++group) {
        const auto units = rtp_test::EncodeAccessUnits(H26xCodec::H264, kGroup, kWidth, kHeight);
        if (units.size() != size_t(kGroup)) return stream;
        for (size_t u = 0; u < units.size(); ++u) {
            std::vector<Bytes> nals;
            for (Bytes& nal : rtp_test::SplitNalUnits(units[u])) {
                const int type = nal[0] & 0x1F;
                if (type == 7) stream.sps = nal;
                if (type == 8) stream.pps = nal;
                if ((type == 7 || type == 8) && !setsInBand) continue;
                nals.push_back(std::move(nal));
            }
            const uint32_t timestamp = uint32_t(3600 * (group * kGroup + u));
            const auto payloads = rtp_test::Packetize(H26xCodec::H264, nals, rtp_test::Packetization{1400, false});
            std::string picture;
            for (size_t k = 0; k < payloads.size(); ++k) {
                if (stale && written % 5 == 0) {
                    picture +=
                        Interleaved(rtp_test::MakeRtp({staleSequence++, 777, true, 96, kStaleSsrc, {0x41, 0x9A}}));
                    ++stream.stale;
                    ++written;
                }
                picture += Interleaved(
                    rtp_test::MakeRtp({sequence++, timestamp, k + 1 == payloads.size(), 96, kStreamSsrc, payloads[k]}));
                ++stream.packets;
                ++written;
            }
            stream.pictures.push_back(std::move(picture));
        }
    }
    return stream;
}

struct Case {
    const char* name;
    std::string sdp;  // the DESCRIBE body; "SPROP" becomes the parameter sets
    bool setsInBand;
    bool beforePlay;  // the first picture goes out before the PLAY answer
    bool stale;
    const char* setupPath;  // what SETUP must ask for
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Fixture(const char* name) {
    const std::string text = ReadFile(std::string(VIDSONDE_SOURCE_DIR) + "/tests/data/session/" + name);
    return text.substr(text.find('\n') + 1);  // the first line says how it was made
}

const std::string kPlainSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=SPROP\r\na=control:stream=0\r\n";

class MisleadingCamera : public ::testing::TestWithParam<Case> {
protected:
    ~MisleadingCamera() override { std::remove(results.c_str()); }
    const std::string results = "/tmp/vidsonde-misleading-" + std::to_string(getpid()) + ".json";
};

TEST_P(MisleadingCamera, EveryPictureTakenSizedAndDecoded) {
    const Case& c = GetParam();
    const Stream stream = MakeStream(c.setsInBand, c.stale);
    ASSERT_TRUE(stream.Ok()) << "no libx264 in libavcodec";
    std::string sdp = c.sdp;
    if (const size_t at = sdp.find("SPROP"); at != std::string::npos)
        sdp.replace(at, 5, Base64(stream.sps) + "," + Base64(stream.pps));

    std::string before;
    std::vector<std::string> after = stream.pictures;
    if (c.beforePlay) {
        before = after.front();
        after.erase(after.begin());
    }
    ScriptedRtspServer camera([&](const Request& request) {
        if (request.method == "DESCRIBE")
            return Reply{200, {"Content-Type: application/sdp", "Content-Base: rtsp://127.0.0.1/media.amp/"}, sdp};
        if (request.method == "SETUP")
            return Reply{200, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: 4711;timeout=60"}};
        if (request.method == "PLAY") {
            Reply reply;
            // The first picture, then the answer: a server that sends before it answers.
            reply.raw = before + "RTSP/1.0 200 OK\r\nCSeq: " + request.Header("CSeq") + "\r\nSession: 4711\r\n\r\n";
            reply.chunks = after;
            reply.chunkGap = 40ms;
            reply.hold = true;
            return reply;
        }
        return Reply{200, {"Session: 4711"}};
    });
    ChildProcess run(VidsondeArgs({"-u", camera.Url(), "-M", "-E", "4", "--json", results, "127.0.0.1"}));
    ASSERT_EQ(run.Wait(kWaitLimit), 0) << run.Output();
    const std::string& out = run.Output();
    ASSERT_EQ(camera.Streamed(), [&] {
        size_t bytes = 0;
        for (const std::string& picture : after) bytes += picture.size();
        return bytes;
    }()) << "the camera could not send everything before the end";

    std::string setup;
    for (const Request& request : camera.Requests())
        if (request.method == "SETUP") setup = request.uri;
    EXPECT_NE(setup.find(c.setupPath), std::string::npos) << setup;

    const std::string json = ReadFile(results);
    EXPECT_EQ(JsonMember(json, "codec"), "h264") << json;
    EXPECT_EQ(JsonNumber(json, "width"), kWidth) << json;
    EXPECT_EQ(JsonNumber(json, "height"), kHeight) << json;
    EXPECT_EQ(JsonNumber(json, "packets"), stream.packets) << json;
    EXPECT_EQ(JsonNumber(json, "lost"), 0) << json;
    EXPECT_EQ(JsonNumber(json, "frames"), kPictures) << json;
    EXPECT_EQ(JsonNumber(json, "broken_frames"), 0) << json;
    EXPECT_EQ(JsonNumber(json, "decode_errors"), 0) << json;
    // The older session's packets are strays (its last one may still wait to be outsent).
    const auto stray = JsonNumber(json, "stray");
    ASSERT_TRUE(stray) << json;
    EXPECT_LE(*stray, stream.stale) << json;
    EXPECT_GE(*stray + 1, stream.stale) << json;
    // The job sees every picture, also one sent before the PLAY answer: it waits for the answer.
    EXPECT_EQ(CountLines(out, kFrameLine), kPictures) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, MisleadingCamera,
    ::testing::Values(Case{"SetsOnlyInTheDescriptionRtpBeforePlay", kPlainSdp, false, true, false, "stream=0"},
                      Case{"H264CameraThatNamesH265", Fixture("camera-h264-named-h265.sdp"), true, false, false,
                           "trackID=1"},
                      Case{"VideoWithoutRtpmapAfterTwoAudioMedias", Fixture("camera-video-without-rtpmap.sdp"), true,
                           false, false, "trackID=0"},
                      Case{"OlderSessionsPacketsInTheChannel", kPlainSdp, false, false, true, "stream=0"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
