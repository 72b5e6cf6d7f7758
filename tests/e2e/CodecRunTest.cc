// The real vidsonde binary against the local test camera packetizing as other cameras do:
// aggregation packets (parameter sets alone, or with the key frame slice), the marker bit on
// parameter sets, and H.265. The camera encodes 25 pictures a second with a key frame every
// 25; the frame lines must show exactly that, and nothing but the tool's own lines.

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr int kGop = 25;  // the camera's default key frame interval

/// A frame-monitor line taken apart.
struct FrameLine {
    unsigned long number = 0;
    unsigned long size = 0;
    std::string nals;  // what follows the size column
};

std::vector<FrameLine> FrameLines(const std::string& out) {
    static const std::regex line(R"(^(\d{10}) +\S+ \S+ +-?[\d.]+ +-?[\d.]+ +-?[\d.]+ +(\d+)(.*)$)");
    std::vector<FrameLine> lines;
    std::istringstream text(out);
    for (std::string each; std::getline(text, each);) {
        std::smatch match;
        if (std::regex_match(each, match, line))
            lines.push_back({std::stoul(match[1]), std::stoul(match[2]), match[3]});
    }
    return lines;
}

/// Lines the tool does not print itself with -M (libavcodec's, for one).
std::vector<std::string> ForeignLines(const std::string& out) {
    static const std::regex ours(
        R"(^(URL: .*|vidsonde: playing .*|Frame monitor columns .*|Frame #.*|[A-Z][A-Za-z ]*dt?\t.*|Size\t.*|Time\t.*|ADT\t.*|[= ]+|)"
        R"(NAL units\t.*|\t\t.*|The lines show .*|run\. The closing table.*|)"
        R"(and those put together .*|before a restart.*|)"
        R"(Commencing shutdown of all sessions\.\.\.|Packets +Dropped .*|\d{10} .*| *\d+ +\d+ +[\d.]+% .*|)$)");
    std::vector<std::string> foreign;
    std::istringstream text(out);
    for (std::string each; std::getline(text, each);) {
        if (!std::regex_match(each, ours)) foreign.push_back(each);
    }
    return foreign;
}

struct CodecCase {
    const char* name;
    std::vector<std::string> cameraArgs;
    const char* encoding;
    const char* resolution;  // x265 is spared the default 640x480 on a busy machine
    int seconds;
    const char* keyFrameUnits;  // what every key frame line names
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class CodecRun : public testing::TestWithParam<CodecCase> {};

TEST_P(CodecRun, OneFrameLinePerPictureAndOneKeyFrameLinePerGop) {
    const CodecCase& c = GetParam();
    TestCam camera(c.cameraArgs);
    ChildProcess run(VidsondeArgs({"-x", std::to_string(camera.rtspPort()), "-e", c.encoding, "-r", c.resolution, "-E",
                                   std::to_string(c.seconds), "-M", "127.0.0.1"}));
    ASSERT_EQ(run.Wait(std::chrono::seconds(c.seconds + 20)), 0) << run.Output();
    const std::string& out = run.Output();

    const std::vector<FrameLine> lines = FrameLines(out);
    const double pictures = 25.0 * c.seconds;
    EXPECT_NEAR(double(lines.size()), pictures, pictures * 0.12) << out.substr(0, 3000);
    std::vector<unsigned long> keyFrames;
    for (const FrameLine& line : lines) {
        EXPECT_GT(line.size, 0u) << "frame " << line.number << line.nals;
        if (line.nals.starts_with(" IDR")) {
            keyFrames.push_back(line.number);
            EXPECT_EQ(line.nals.substr(0, std::string(c.keyFrameUnits).size()), c.keyFrameUnits)
                << "frame " << line.number;
        } else if (!keyFrames.empty()) {
            // The count since the last key frame closes every other line.
            EXPECT_TRUE(line.nals.ends_with(" " + std::to_string(line.number - keyFrames.back())))
                << "frame " << line.number << line.nals;
        }
    }
    ASSERT_GE(keyFrames.size(), size_t(c.seconds) - 1) << out.substr(0, 3000);
    for (size_t k = 1; k < keyFrames.size(); ++k) EXPECT_EQ(keyFrames[k] - keyFrames[k - 1], unsigned(kGop));

    EXPECT_EQ(ForeignLines(out), std::vector<std::string>{});
    const auto rows = ReportRows(out);
    ASSERT_EQ(rows.size(), 1u) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    EXPECT_EQ(rows[0].lostPackets, 0u);
    EXPECT_EQ(rows[0].brokenFrames, 0u);
    EXPECT_NEAR(double(rows[0].frames), double(lines.size()), 2);
    EXPECT_NE(rows[0].url.find(std::string("videocodec=") + c.encoding), std::string::npos) << rows[0].url;
    // The start is told with the codec and the size the camera was asked for.
    const std::string codec = std::string(c.encoding) == "h265" ? "H.265" : "H.264";
    EXPECT_EQ(Count(out, "vidsonde: playing " + rows[0].url + " " + codec + " " + c.resolution + " over TCP\n"), 1)
        << out.substr(0, 3000);
    EXPECT_TRUE(camera.WaitForSessions(1, 1, 5s)) << camera.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodecRun,
    testing::Values(
        CodecCase{
            "H264ParameterSetsAndKeySliceInOneStapA", {"--aggregate", "all"}, "h264", "640x480", 6, " IDR SPS PPS"},
        CodecCase{"H264ParameterSetsAloneInAStapA", {"--aggregate", "params"}, "h264", "640x480", 6, " IDR SPS PPS"},
        CodecCase{"H264MarkerOnParameterSets", {"--marker-on-params"}, "h264", "640x480", 6, " IDR SPS PPS"},
        CodecCase{"H265", {}, "h265", "320x240", 10, " IDR VPS SPS PPS"},
        CodecCase{
            "H265Aggregated", {"--aggregate", "all", "--marker-on-params"}, "h265", "320x240", 6, " IDR VPS SPS PPS"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
