// tools/plot on a one-minute run of the real vidsonde binary behind tools/relay (so some packets
// are lost): the JSON Lines of --interval and the -M frame lines each give a PNG of the
// expected size. What the picture shows (legend, loss marks per stream) is read from
// --describe on recorded inputs, not from pixels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ImpairmentRelay.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRunSeconds = 60;
constexpr auto kRunTimeout = 100s;
constexpr auto kPlotTimeout = 60s;
// tools/plot draws 12 x 9 inches at 100 dots per inch.
constexpr uint32_t kWidth = 1200, kHeight = 900;
constexpr std::array<uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct PngSize {
    bool ok = false;
    uint32_t width = 0, height = 0;
};

/// The signature and the IHDR chunk, which the format puts first.
PngSize ReadPngSize(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::array<uint8_t, 24> head{};
    if (!file.read(reinterpret_cast<char*>(head.data()), head.size())) return {};
    if (!std::equal(kPngSignature.begin(), kPngSignature.end(), head.begin())) return {};
    if (std::string(head.begin() + 12, head.begin() + 16) != "IHDR") return {};
    auto big = [&](size_t at) {
        return uint32_t(head[at]) << 24 | uint32_t(head[at + 1]) << 16 | uint32_t(head[at + 2]) << 8 | head[at + 3];
    };
    return {true, big(16), big(20)};
}

class PlotRun : public ::testing::Test {
protected:
    PlotRun() { std::filesystem::create_directories(directory); }
    ~PlotRun() override { std::filesystem::remove_all(directory); }
    const std::string directory = "/tmp/vidsonde-plot-" + std::to_string(getpid());
};

TEST_F(PlotRun, PngFromOneMinuteOfIntervalLinesAndFrameLines) {
    TestCam camera;
    ImpairmentRelay relay(camera.rtspPort(), {"--seed", "31", "--loss", "0.5"});
    ChildProcess run(
        VidsondeArgs({"-x", std::to_string(relay.rtspPort()), "-s", "udp", "--json", "run.json", "--interval", "1",
                      "-E", std::to_string(kRunSeconds), "-M", "-a", "rtpseqalarm", "-F", "frames.txt", "127.0.0.1"}),
        directory);
    ASSERT_EQ(run.Wait(kRunTimeout), 0) << run.Output();
    ASSERT_TRUE(relay.WaitForSummaries(1)) << relay.Output();
    ASSERT_GT(relay.Summaries()[0].dropped, 0u) << "nothing lost to mark";

    const std::vector<std::vector<std::string>> inputs{{"run.json"}, {"frames.txt"}, {"run.json", "frames.txt"}};
    for (const auto& files : inputs) {
        const std::string png = directory + "/" + std::to_string(files.size()) + "-" + files[0] + ".png";
        std::vector<std::string> command{VIDSONDE_SOURCE_DIR "/tools/plot", "--out", png};
        for (const auto& file : files) command.push_back(directory + "/" + file);
        ChildProcess plot(command);
        ASSERT_EQ(plot.Wait(kPlotTimeout), 0) << plot.Output();
        const PngSize size = ReadPngSize(png);
        ASSERT_TRUE(size.ok) << png << " is no PNG; plot said: " << plot.Output();
        EXPECT_EQ(size.width, kWidth) << png;
        EXPECT_EQ(size.height, kHeight) << png;
    }
}

struct DescribeCase {
    const char* name;
    std::vector<std::string> arguments;  // inputs under tests/data/plot, and options
    const char* expected;                // tools/plot --describe output, under tests/data/plot
};

void PrintTo(const DescribeCase& value, std::ostream* out) { *out << value.name; }

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class PlotDescribe : public ::testing::TestWithParam<DescribeCase> {};

// Each stream is named once, by its address (with what tells two of one address apart), and its
// lost packets sit on its own row in its own colour: with one lossy camera of three, the other
// rows have none.
TEST_P(PlotDescribe, LegendAndLossRowsPerStream) {
    const std::string data = VIDSONDE_SOURCE_DIR "/tests/data/plot/";
    std::vector<std::string> command{VIDSONDE_SOURCE_DIR "/tools/plot", "--describe"};
    for (const auto& argument : GetParam().arguments)
        command.push_back(argument.ends_with(".txt") || argument.ends_with(".jsonl") ? data + argument : argument);
    ChildProcess plot(command);
    ASSERT_EQ(plot.Wait(kPlotTimeout), 0) << plot.Output();
    EXPECT_EQ(plot.Output(), ReadText(data + GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    RecordedRuns, PlotDescribe,
    ::testing::Values(DescribeCase{"ThreeCamerasOneLossy", {"three-streams.jsonl"}, "three-streams.expected"},
                      DescribeCase{"IntervalLinesAndFrameLinesOfOneAddress",
                                   {"--title", "one camera, two runs", "three-streams.jsonl", "frames-udp.txt"},
                                   "mixed.expected"}),
    [](const ::testing::TestParamInfo<DescribeCase>& info) { return std::string(info.param.name); });

TEST_F(PlotRun, FileWithNeitherKindOfLineIsRefused) {
    const std::string text = directory + "/table.txt", png = directory + "/none.png";
    std::ofstream(text) << "Packets  Dropped  Pct     Frames   Dropped  Pct     FPS   Url\n";
    ChildProcess plot({VIDSONDE_SOURCE_DIR "/tools/plot", "--out", png, text});
    EXPECT_NE(plot.Wait(kPlotTimeout), 0);
    EXPECT_NE(plot.Output().find("neither interval lines"), std::string::npos) << plot.Output();
    EXPECT_FALSE(std::filesystem::exists(png));
}

}  // namespace
