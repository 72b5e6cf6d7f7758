// Why a stream that stops delivering went down, in the long-running mode: the down line names
// what the camera did, as the camera's own log tells it. A camera that says RTCP BYE ended the
// stream (closed); one whose frames merely stop, with RTCP going on, stalled. And a camera whose
// answer cannot be used is given up by a run, but asked again for as long as a monitor runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/MetricsScrape.h"
#include "support/MonitorRun.h"
#include "support/SplitRun.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDownTimeout = 30s;

struct SilenceCase {
    const char* name;
    const char* transport;
    std::vector<std::string> camera;
    /// The start of the line the camera logs when it does it.
    const char* cameraSays;
    const char* cause;
};

void PrintTo(const SilenceCase& c, std::ostream* out) { *out << c.name; }

const SilenceCase kSilences[] = {
    {"ByeOverTcp", "tcp", {"--bye-after", "3"}, "testcam: bye after", "closed"},
    {"ByeOverUdp", "udp", {"--bye-after", "3"}, "testcam: bye after", "closed"},
    {"StallOverTcp", "tcp", {"--stall-after", "3"}, "testcam: stall after", "stalled"},
};

/// The first line of `output` from `from` on that holds `text`; empty when none does.
std::string LineWith(const std::string& output, const std::string& text, size_t from) {
    const size_t at = output.find(text, from);
    if (at == std::string::npos) return {};
    const size_t start = output.rfind('\n', at);
    const size_t end = output.find('\n', at);
    return output.substr(start == std::string::npos ? 0 : start + 1,
                         end == std::string::npos ? std::string::npos : end - start - 1);
}

class SilenceCause : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(SilenceCause, TheDownLineNamesWhatTheCameraDid) {
    const SilenceCase& c = GetParam();
    TestCam camera(c.camera);
    // Down before the data watchdog sets the stream up again (2.5 s), and once the camera's fault
    // is seen: a slow start may take the stream down before that, for want of a first frame.
    MonitorRun run({"--down-after", "2", "-s", c.transport, "-x", std::to_string(camera.rtspPort()), "127.0.0.1"});
    ASSERT_TRUE(run.Serving()) << run.Output();
    ASSERT_TRUE(camera.WaitForLine(c.cameraSays, kDownTimeout)) << camera.Output() << run.Output();
    const size_t fault = run.Output().size();
    std::string down;
    const auto deadline = std::chrono::steady_clock::now() + kDownTimeout;
    while (down.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        down = LineWith(run.Output(), ": down, no frame for", fault);
    }
    ASSERT_FALSE(down.empty()) << run.Output() << camera.Output();
    EXPECT_NE(down.find(std::string("(") + c.cause + ")"), std::string::npos) << run.Output();
    EXPECT_EQ(run.Stop(), 0) << run.Output();
}

INSTANTIATE_TEST_SUITE_P(OutageCause, SilenceCause, ::testing::ValuesIn(kSilences),
                         [](const ::testing::TestParamInfo<SilenceCase>& info) {
                             return std::string(info.param.name);
                         });

// A SETUP answer that names other client ports than those asked for: the stream cannot be
// received as the camera set it up.
constexpr const char* kOtherPorts = "testcam: client ports answered ";
constexpr const char* kUnusable = "the Transport answer does not name our client ports";

TEST(UnusableAnswer, EndsARunAtOnce) {
    TestCam camera({"--other-client-ports"});
    const SplitRun run = RunVidsondeSplit({"-s", "udp", "-x", std::to_string(camera.rtspPort()), "127.0.0.1"}, 30s);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.out.find("vidsonde: Error 461"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(kUnusable), std::string::npos) << run.out;
    EXPECT_EQ(camera.Lines(kOtherPorts).size(), 1u) << camera.Output();
}

TEST(UnusableAnswer, IsAskedAgainWhileAMonitorRuns) {
    constexpr size_t kAnswers = 3;
    TestCam camera({"--other-client-ports"});
    MonitorRun run(
        {"--down-after", "2", "--retry-max", "1", "-s", "udp", "-x", std::to_string(camera.rtspPort()), "127.0.0.1"});
    ASSERT_TRUE(run.Serving()) << run.Output();
    const auto deadline = std::chrono::steady_clock::now() + kDownTimeout;
    while (camera.Lines(kOtherPorts).size() < kAnswers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_GE(camera.Lines(kOtherPorts).size(), kAnswers) << camera.Output() << run.Output();
    // Down once, with the camera's refusal as its cause; still listed, and still running.
    ASSERT_TRUE(run.WaitForOutput(": down, no frame for", kDownTimeout)) << run.Output();
    EXPECT_NE(LineWith(run.Output(), ": down, no frame for", 0).find("(refused, status 461)"), std::string::npos)
        << run.Output();
    MetricsScrape scrape;
    ASSERT_TRUE(run.WaitForScrape(
        [](const MetricsScrape& s) { return s.Sum("vidsonde_stream_outages_total", "127.0.0.1") >= 1; }, 10s, scrape))
        << run.Output();
    EXPECT_EQ(scrape.Value("vidsonde_stream_up", "127.0.0.1"), 0.0);
    for (const MetricSample& sample : scrape.Samples()) {
        if (sample.name != "vidsonde_stream_outages_total") continue;
        const std::string cause = sample.labels.at("cause");
        EXPECT_EQ(sample.value, cause == "refused" ? 1 : 0) << cause;
    }
    // A stream that never delivered fails the run, whenever it ends.
    EXPECT_EQ(run.Stop(), 2) << run.Output();
}

}  // namespace
