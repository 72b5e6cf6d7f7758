// The real vidsonde binary over UDP in a network namespace of its own, the test camera in
// another, an nftables rule dropping 2% of the camera's UDP packets at random and tshark
// capturing on the receiving side: loss, frame rate, bitrate and jitter must agree with the
// capture, within the window vidsonde's report covers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FlatJson.h"
#include "support/MulticastNamespaces.h"
#include "support/RtpCapture.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCameraAddress = MulticastNamespaces::kCameraAddress;
constexpr const char* kClientInterface = "vscli";
constexpr int kRunSeconds = 10;
constexpr auto kCaptureReadyTimeout = 15s;
constexpr auto kRunTimeout = 40s;
constexpr auto kCaptureStopTimeout = 10s;
constexpr auto kCaptureEndPoll = 500ms;
constexpr int kCaptureEndPolls = 10;
constexpr double kMaxFpsError = 0.005;
constexpr double kMaxBitrateError = 0.01;
constexpr double kMaxJitterError = 0.10;
// Drops 2% of what the camera sends on its end of the veth (RTP, RTCP alike); RTSP is TCP.
constexpr const char* kLossRules =
    "table inet vidsonde_loss { chain out { type filter hook output priority 0; "
    "oifname \"vscam\" meta l4proto udp numgen random mod 100 < 2 drop; }; }\n";

std::string IpTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0) return path;
    return {};
}

bool LoadRules(const std::string& ip, const std::string& ns, const char* rules) {
    FILE* nft = popen((ip + " netns exec " + ns + " nft -f - >/dev/null 2>&1").c_str(), "w");
    if (nft == nullptr) return false;
    std::fputs(rules, nft);
    return pclose(nft) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// A file name for this test run that goes away with the object.
struct TempFile {
    explicit TempFile(const std::string& tag) : path("/tmp/vidsonde-" + tag + "-" + std::to_string(getpid())) {}
    ~TempFile() { std::remove(path.c_str()); }
    const std::string path;
};

TEST(CaptureTruth, LossRateAndJitterAgreeWithACaptureOfTheSameRun) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string ip = IpTool();
    if (ip.empty()) GTEST_SKIP() << "no ip tool (iproute2) to make network namespaces";
    if (!HaveTshark()) GTEST_SKIP() << "no tshark (tools/deps.sh installs it)";

    TempFile capture("capture.pcapng"), results("capture-run.json");
    // Declared before the processes, so they are gone before the namespaces go.
    MulticastNamespaces namespaces("vsc");
    ASSERT_TRUE(namespaces.ok) << "tools/netns-multicast.sh up failed";
    ASSERT_TRUE(LoadRules(ip, namespaces.camera, kLossRules)) << "nft refused the loss rule";
    TestCam::Options options;
    options.bind = kCameraAddress;
    options.prefix = {ip, "netns", "exec", namespaces.camera};
    TestCam camera(options);

    ChildProcess tshark(
        {ip, "netns", "exec", namespaces.client, "/usr/bin/tshark", "-i", kClientInterface, "-w", capture.path});
    ASSERT_TRUE(tshark.WaitForOutput("Capturing on", kCaptureReadyTimeout)) << tshark.Output();
    ChildProcess run({ip, "netns", "exec", namespaces.client, VIDSONDE_BINARY, "-x", std::to_string(camera.rtspPort()),
                      "-s", "udp", "--reorder-window", "0", "--json", results.path, "-E", std::to_string(kRunSeconds),
                      kCameraAddress});
    ASSERT_EQ(run.Wait(kRunTimeout), 0) << run.Output();
    // The capture hands packets to its file in blocks: wait until the end of the session is in.
    const RtpCapture reader(capture.path, camera.rtspPort());
    for (int i = 0; i < kCaptureEndPolls && !reader.ClientEnd(camera.rtspPort()); ++i)
        std::this_thread::sleep_for(kCaptureEndPoll);
    tshark.Signal(SIGINT);
    ASSERT_NE(tshark.Wait(kCaptureStopTimeout), -1) << tshark.Output();

    const std::string json = ReadFile(results.path);
    const auto lost = JsonNumber(json, "lost"), first = JsonNumber(json, "first_sequence"),
               highest = JsonNumber(json, "highest_sequence"), fps = JsonNumber(json, "fps"),
               bitrate = JsonNumber(json, "bitrate_kbps"), jitter = JsonNumber(json, "jitter_ms");
    ASSERT_TRUE(lost && first && highest && fps && bitrate && jitter) << json;

    const auto packets = reader.Packets();
    ASSERT_GT(packets.size(), 100u) << reader.StreamsTable();
    const auto stop = reader.ClientEnd(camera.rtspPort());
    ASSERT_TRUE(stop) << "no TEARDOWN nor FIN from vidsonde in the capture";

    // Loss: numbers in vidsonde's range that the capture never saw.
    const auto firstSeq = static_cast<uint16_t>(*first);
    const auto span = static_cast<uint16_t>(static_cast<uint64_t>(*highest) - static_cast<uint64_t>(*first));
    std::set<uint16_t> seen;
    for (const auto& packet : packets)
        if (static_cast<uint16_t>(packet.seq - firstSeq) <= span) seen.insert(packet.seq);
    const unsigned long missing = span + 1ul - seen.size();
    EXPECT_EQ(static_cast<unsigned long>(*lost), missing) << reader.StreamsTable();
    EXPECT_GT(missing, 0u) << "the loss rule dropped nothing in the window";
    // Every packet of the range counts, the first frame's too: the analysers print the same.
    EXPECT_EQ(JsonNumber(json, "packets"), seen.size()) << reader.StreamsTable();

    // The counts cover every packet from the first counted one (first_sequence); the rates are
    // measured from the end of the job's first frame (its last packet) to the stop, whose
    // TEARDOWN (or the connection's end) follows at once. A lost packet between two frames may
    // have been the end of one or the start of the other, so a frame counts as received when
    // no number from the end of the frame before it (or the first counted packet) to its own
    // last packet (the marker) is missing; a last frame whose end never came is not counted.
    // The first frame received is the job's first: the rates count the frames and bytes after it.
    std::vector<CapturedRtp> window;
    for (const auto& packet : packets)
        if (static_cast<uint16_t>(packet.seq - firstSeq) <= span) window.push_back(packet);
    std::sort(window.begin(), window.end(), [firstSeq](const CapturedRtp& a, const CapturedRtp& b) {
        return static_cast<uint16_t>(a.seq - firstSeq) < static_cast<uint16_t>(b.seq - firstSeq);
    });
    double start = 0;
    uint16_t firstFrameEnd = 0;
    size_t frames = 0;
    auto previousEnd = static_cast<uint16_t>(firstSeq - 1);
    for (size_t i = 0; i < window.size();) {
        size_t end = i;
        while (end < window.size() && window[end].timestamp == window[i].timestamp) ++end;
        const CapturedRtp& lastOfFrame = window[end - 1];
        if (lastOfFrame.marker && static_cast<uint16_t>(lastOfFrame.seq - previousEnd) == end - i) {
            if (start == 0) {
                start = lastOfFrame.time;
                firstFrameEnd = lastOfFrame.seq;
            } else {
                ++frames;
            }
        }
        previousEnd = lastOfFrame.seq;
        i = end;
    }
    ASSERT_GT(start, 0) << "no frame came whole";
    const double seconds = *stop - start;
    size_t bytes = 0;
    for (const auto& packet : window)
        if (static_cast<uint16_t>(packet.seq - firstSeq) > static_cast<uint16_t>(firstFrameEnd - firstSeq))
            bytes += packet.bytes;
    const double captureFps = static_cast<double>(frames) / seconds;
    const double captureKbps = static_cast<double>(bytes) * 8 / 1000 / seconds;
    EXPECT_NEAR(*fps, captureFps, captureFps * kMaxFpsError) << frames << " frames in " << seconds << " s";
    EXPECT_NEAR(*bitrate, captureKbps, captureKbps * kMaxBitrateError) << bytes << " bytes in " << seconds << " s";

    // tshark's table gives the smallest, mean and largest of the running RFC 3550 estimate over
    // the capture; the report gives its value at the end. So the estimate is taken again from
    // tshark's per-packet times (section 6.4.1, 90 kHz) up to the last packet vidsonde counted.
    // Both sides stamp a packet when the kernel took it, so they see the same arrival times.
    const auto highestSeq = static_cast<uint16_t>(static_cast<uint64_t>(*highest));
    constexpr double kClockHz = 90000;
    double estimate = 0;
    for (size_t i = 1; i < packets.size(); ++i) {
        const double transitChange = (packets[i].time - packets[i - 1].time) * kClockHz -
                                     static_cast<int32_t>(packets[i].timestamp - packets[i - 1].timestamp);
        estimate += (std::abs(transitChange) - estimate) / 16;
        if (packets[i].seq == highestSeq) break;
    }
    const double captureJitter = estimate / kClockHz * 1000;
    EXPECT_NEAR(*jitter, captureJitter, captureJitter * kMaxJitterError) << reader.StreamsTable();
    const auto range = reader.JitterRangeMs(packets.front().ssrc);
    ASSERT_TRUE(range) << reader.StreamsTable();
    EXPECT_LE(*jitter, range->second * (1 + kMaxJitterError)) << reader.StreamsTable();
}

}  // namespace
