// The real vidsonde binary against habits of RTSP servers played by the local test camera
// (tools/testcam): a multicast SETUP answered without the word "multicast", as VLC answers it;
// RTP that starts before the PLAY answer, with the parameter sets only in the SDP, as VLC and
// relays send it. Every frame must arrive and, with -M, decode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FlatJson.h"
#include "support/MulticastNamespaces.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRunSeconds = 6;
constexpr double kCameraFps = 25.0;
// The end timer runs from start-up, so set-up eats into the frames of the run.
constexpr unsigned long kMinFrames = static_cast<unsigned long>(kCameraFps * (kRunSeconds - 2));
// -E plus the shutdown grace, with room for a loaded machine.
constexpr auto kRunTimeout = 30s;
// The camera counts the pictures from the session's PLAY; a picture or two either side of its
// start and of its end may differ from what a client could see.
constexpr long kFramesLeeway = 2;

std::string IpTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

/// A results file in a directory of the test's own, removed afterwards.
class ResultsFile {
public:
    ResultsFile() {
        char pattern[] = "/tmp/vidsonde-habits-XXXXXX";
        directory = mkdtemp(pattern);
        path = directory + "/results.jsonl";
    }
    ~ResultsFile() { std::filesystem::remove_all(directory); }
    /// The "stream" line of the results file.
    std::string StreamLine() const {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            if (JsonMember(line, "type") == "stream") return line;
        return {};
    }
    std::string directory;
    std::string path;
};

double Number(const std::string& line, const char* name) { return JsonNumber(line, name).value_or(-1); }

// ----------------------------------------------------------------------------------------------

TEST(MulticastAnswerWithoutWord, StreamArrivesWithoutLoss) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string ip = IpTool();
    if (ip.empty()) GTEST_SKIP() << "no ip tool (iproute2) to make network namespaces";

    // Declared first, so the camera and the client are gone before the namespaces go.
    MulticastNamespaces namespaces("vsw");
    ASSERT_TRUE(namespaces.ok) << "tools/netns-multicast.sh up failed";
    TestCam::Options options;
    options.bind = MulticastNamespaces::kCameraAddress;
    options.prefix = {ip, "netns", "exec", namespaces.camera};
    options.args = {"--multicast-iface", MulticastNamespaces::kCameraInterface, "--multicast-answer-without-word"};
    TestCam camera(options);

    ResultsFile results;
    ChildProcess run({ip, "netns", "exec", namespaces.client, VIDSONDE_BINARY, "-x", std::to_string(camera.rtspPort()),
                      "-s", "udpm", "-E", std::to_string(kRunSeconds), "--json", results.path,
                      MulticastNamespaces::kCameraAddress});
    ASSERT_EQ(run.Wait(kRunTimeout), 0) << run.Output() << "\ncamera:\n" << camera.Output();
    const std::string stream = results.StreamLine();
    SCOPED_TRACE(stream + "\n" + run.Output().substr(0, 3000) + "\ncamera:\n" + camera.Output());

    // The habit was played: the answer as VLC writes it.
    const auto answers = camera.Lines("testcam: multicast answer Transport: ");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(std::regex_search(answers[0], std::regex(R"(: RTP/AVP/UDP;destination=224\.3\.0\.\d+;)"
                                                         R"(port=\d+-\d+;ttl=1;mode=play$)")));

    EXPECT_GE(Number(stream, "frames"), double(kMinFrames));
    EXPECT_EQ(Number(stream, "lost"), 0);
    EXPECT_EQ(Number(stream, "broken_frames"), 0);
    EXPECT_EQ(Number(stream, "retries"), 0);
    EXPECT_NE(stream.find("\"errors\":[]"), std::string::npos);
    EXPECT_TRUE(camera.WaitForSessions(1, 1, 5s)) << "TEARDOWN ends the camera's session";
    EXPECT_EQ(camera.SessionsStarted(), 1);
}

// ----------------------------------------------------------------------------------------------

struct EarlyRtpCase {
    const char* name;
    const char* transport;  // -s
    const char* codec;      // videocodec= and the results' codec
};

void PrintTo(const EarlyRtpCase& c, std::ostream* out) { *out << c.name; }

class EarlyRtpParamsInSdp : public testing::TestWithParam<EarlyRtpCase> {};

// The first packets come before the PLAY answer, and the decoder has only the SDP's parameter
// sets: every frame must still be counted and decode, at the size asked for.
TEST_P(EarlyRtpParamsInSdp, EveryFrameDecodes) {
    const EarlyRtpCase& c = GetParam();
    TestCam camera({"--rtp-before-play-answer", "--params-only-in-sdp", "--count-frames"});
    ResultsFile results;
    const std::string url = camera.RtspUrl(std::string("videocodec=") + c.codec + "&resolution=320x240");
    ChildProcess run(VidsondeArgs({"-x", std::to_string(camera.rtspPort()), "-E", std::to_string(kRunSeconds), "--json",
                                   results.path, "-M", "-s", c.transport, "-u", url, "127.0.0.1"}));
    ASSERT_EQ(run.Wait(kRunTimeout), 0) << run.Output() << "\ncamera:\n" << camera.Output();
    ASSERT_TRUE(camera.WaitForSessions(1, 1, 5s)) << camera.Output();
    const std::string stream = results.StreamLine();
    const std::string& out = run.Output();
    SCOPED_TRACE(stream + "\n" + out.substr(0, 2000) + "\n...\n" +
                 out.substr(out.size() > 2000 ? out.size() - 2000 : 0) + "\ncamera:\n" + camera.Output());

    // The habit was played: packets went out before the answer.
    const auto early = camera.Lines("testcam: play answer after ");
    ASSERT_EQ(early.size(), 1u);
    std::smatch packets;
    ASSERT_TRUE(std::regex_search(early[0], packets, std::regex(R"(after (\d+) packets)")));
    EXPECT_GE(std::stoi(packets[1]), 5);

    EXPECT_EQ(JsonMember(stream, "codec").value_or(""), c.codec);
    EXPECT_EQ(Number(stream, "width"), 320);
    EXPECT_EQ(Number(stream, "height"), 240);
    EXPECT_EQ(Number(stream, "lost"), 0);
    EXPECT_EQ(Number(stream, "broken_frames"), 0);
    EXPECT_EQ(Number(stream, "decode_errors"), 0);
    EXPECT_EQ(Number(stream, "retries"), 0);
    EXPECT_GE(Number(stream, "frames"), double(kMinFrames));
    // The encoder starts with a key frame when the PLAY starts it, before the answer.
    EXPECT_EQ(Number(stream, "first_key_frame_ms"), Number(stream, "first_frame_ms"))
        << "the first frame is the key frame sent before the answer";
    // One frame-monitor line per frame the job was handed; the JSON also counts a frame put
    // together while the stream was not playing, which at most the run's last moment holds here.
    const long lines = CountLines(out, kFrameLine);
    EXPECT_GE(long(Number(stream, "frames")), lines);
    EXPECT_LE(long(Number(stream, "frames")), lines + 1) << "one frame-monitor line per frame";

    // Every picture the camera sent the session, from the moment it started sending.
    const auto sent = camera.Lines("testcam: frames session=");
    ASSERT_EQ(sent.size(), 1u);
    std::smatch count;
    ASSERT_TRUE(std::regex_search(sent[0], count, std::regex(R"(sent=(\d+))")));
    EXPECT_NEAR(Number(stream, "frames"), std::stod(count[1]), kFramesLeeway);
}

INSTANTIATE_TEST_SUITE_P(Streams, EarlyRtpParamsInSdp,
                         testing::Values(EarlyRtpCase{"UdpH264", "udp", "h264"}, EarlyRtpCase{"TcpH264", "tcp", "h264"},
                                         EarlyRtpCase{"UdpH265", "udp", "h265"},
                                         EarlyRtpCase{"TcpH265", "tcp", "h265"}),
                         [](const testing::TestParamInfo<EarlyRtpCase>& info) { return std::string(info.param.name); });

}  // namespace
