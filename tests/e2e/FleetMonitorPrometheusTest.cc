// vidsonde's long-running mode scraped by a real Prometheus: the figures a dashboard reads back
// through Prometheus's API must equal what the impairment relay and the test camera say happened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FlatJson.h"
#include "support/HttpFetch.h"
#include "support/ImpairmentRelay.h"
#include "support/LocalPort.h"
#include "support/PrometheusServer.h"
#include "support/RunOutput.h"
#include "support/TemporaryDirectory.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kServingTimeout = 15s;
// Prometheus reads its targets about five seconds after it starts.
constexpr auto kFirstScrapeTimeout = 25s;
constexpr auto kStreamUpTimeout = 20s;
constexpr auto kStopTimeout = 15s;
constexpr double kScrapeSeconds = 1;
// vidsonde polls its streams and publishes their figures once a second.
constexpr double kPublishSeconds = 1;
constexpr double kRetryStepSeconds = 1.1;  // --retry-max 1, with its jitter of up to 10 %

// The causes an outage or a reconnect is counted under, each a series of its own.
const std::set<std::string> kCauses = {"unreachable", "login",  "refused",   "no_media", "no_frames",
                                       "stalled",     "closed", "keepalive", "frozen"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/// Polls `predicate` every `interval` until it holds or `timeout` passes: for checks too
/// costly to run every few milliseconds.
bool Eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = 200ms) {
    const auto deadline = Clock::now() + timeout;
    while (!predicate()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string Tail(const std::string& text, size_t size = 3000) {
    return text.size() > size ? text.substr(text.size() - size) : text;
}

std::string Selector(const std::string& family, const std::string& camera) {
    return "vidsonde_stream_" + family + "{camera=" + PromqlString(camera) + "}";
}

/// A real Prometheus scraping a vidsonde --listen on free ports of 127.0.0.1.
class FleetMonitorPrometheus : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(PrometheusServer::kBinary, X_OK) != 0)
            GTEST_SKIP() << "prometheus is not installed (tools/deps.sh installs it)";
        listenPort = UnusedLocalPort();
        ASSERT_NE(listenPort, 0);
        // Started first: it scrapes nothing for its first seconds whatever runs.
        prometheus = std::make_unique<PrometheusServer>("127.0.0.1:" + std::to_string(listenPort));
    }

    void TearDown() override { StopVidsonde(); }

    /// Starts vidsonde --listen with `args`, and waits until Prometheus has scraped it.
    void StartVidsonde(const std::vector<std::string>& args) {
        std::vector<std::string> command{VIDSONDE_BINARY, "--listen", std::to_string(listenPort), "--json",
                                         directory.File("events.json")};
        command.insert(command.end(), args.begin(), args.end());
        vidsonde = std::make_unique<ChildProcess>(command);
        ASSERT_TRUE(vidsonde->WaitForOutput("vidsonde: serving ", kServingTimeout)) << vidsonde->Output();
        const std::string up = "up{job=\"" + std::string(PrometheusServer::kJob) + "\"}";
        ASSERT_TRUE(prometheus->WaitForValue(
            up, [](double v) { return v == 1; }, kFirstScrapeTimeout))
            << "Prometheus never scraped vidsonde\n"
            << prometheus->Output() << vidsonde->Output();
    }

    void StopVidsonde() {
        if (!vidsonde) return;
        vidsonde->Signal(SIGTERM);
        EXPECT_GE(vidsonde->Wait(kStopTimeout), 0) << "vidsonde did not stop on SIGTERM\n" << Tail(vidsonde->Output());
        vidsonde.reset();
    }

    /// Every value of `family` for `camera`, by its cause label; a failure unless there is one
    /// for each cause.
    std::map<std::string, double> ByCause(const std::string& family, const std::string& camera,
                                          std::optional<double> atUnix = std::nullopt) {
        std::map<std::string, double> values;
        std::string error;
        const auto samples = prometheus->Query(Selector(family, camera), &error, atUnix);
        EXPECT_TRUE(samples) << error;
        std::set<std::string> causes;
        if (samples)
            for (const PrometheusSample& sample : *samples) {
                const auto cause = sample.labels.find("cause");
                if (cause == sample.labels.end()) continue;
                values[cause->second] = sample.value;
                causes.insert(cause->second);
            }
        EXPECT_EQ(causes, kCauses) << family << " of " << camera;
        return values;
    }

    /// The events of the --json file.
    std::vector<std::string> EventLines() {
        std::vector<std::string> events;
        std::ifstream file(directory.File("events.json"));
        for (std::string line; std::getline(file, line);)
            if (JsonMember(line, "type").value_or("") == "event") events.push_back(line);
        return events;
    }

    TemporaryDirectory directory;
    int listenPort = 0;
    std::unique_ptr<PrometheusServer> prometheus;
    std::unique_ptr<ChildProcess> vidsonde;
};

// --- Loss through the relay ---------------------------------------------------------------------

// As in RelayTruthTest: about 110 packets a second; the plan spares the first 200, so vidsonde
// has locked on before the first drop, and stops at the 900th.
constexpr int kImpairFrom = 200;
constexpr int kImpairTo = 900;
constexpr unsigned long kCleanTail = 100;
constexpr auto kImpairedTimeout = 30s;

struct LossCase {
    const char* name;
    const char* transport;
    int seed;
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class ScrapedRelayLoss : public FleetMonitorPrometheus, public ::testing::WithParamInterface<LossCase> {};

TEST_P(ScrapedRelayLoss, LostPacketsAsScrapedEqualTheRelaysDrops) {
    const LossCase& c = GetParam();
    TestCam camera;
    ImpairmentRelay relay(camera.rtspPort(),
                          {"--log-sent", "--seed", std::to_string(c.seed), "--loss", "1", "--impair-from",
                           std::to_string(kImpairFrom), "--impair-to", std::to_string(kImpairTo)});
    StartVidsonde({"-x", std::to_string(relay.rtspPort()), "-s", c.transport, "127.0.0.1"});

    // Past the window and its clean tail, the relay drops nothing more on this stream.
    const auto sent = [&] { return Count(relay.TruthText(), "\"action\":\"sent\""); };
    ASSERT_TRUE(Eventually([&] { return sent() >= kImpairTo + int(kCleanTail); }, kImpairedTimeout))
        << sent() << " packets sent\n"
        << relay.Output() << Tail(vidsonde->Output());
    // A sample scraped this long after the window holds every packet received before it.
    const double windowOver = UnixNow();
    const std::string lostQuery = "vidsonde_stream_lost_packets_total";
    ASSERT_TRUE(prometheus->WaitForValue(
        "timestamp(" + lostQuery + ")", [&](double t) { return t >= windowOver + kPublishSeconds + kScrapeSeconds; },
        10s))
        << prometheus->Output();

    std::map<int, unsigned long> droppedByStream;
    for (const RelayAction& action : relay.Actions())
        if (action.action == "drop") ++droppedByStream[action.stream];
    const unsigned long dropped = droppedByStream[0];
    EXPECT_GT(dropped, 1u) << "the seed drops too few to prove anything";
    EXPECT_EQ(prometheus->Value(lostQuery), double(dropped)) << relay.TruthText().substr(0, 3000);
    // Nothing else happened to the stream, and it was one session throughout.
    EXPECT_EQ(prometheus->Value("vidsonde_stream_late_packets_total"), 0);
    EXPECT_EQ(prometheus->Value("vidsonde_stream_duplicate_packets_total"), 0);
    EXPECT_EQ(prometheus->Value("sum(vidsonde_stream_reconnects_total)"), 0);

    // The relay's own summary of the stream, once vidsonde has left, agrees with its lines.
    StopVidsonde();
    ASSERT_TRUE(relay.WaitForSummaries(1)) << relay.Output();
    const auto summaries = relay.Summaries();
    ASSERT_EQ(summaries.size(), 1u) << relay.TruthText().substr(0, 3000);
    EXPECT_EQ(summaries[0].dropped, dropped) << summaries[0].line;
    EXPECT_EQ(droppedByStream.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FleetMonitorPrometheus, ScrapedRelayLoss,
                         ::testing::Values(LossCase{"Tcp", "tcp", 301}, LossCase{"Udp", "udp", 302}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// --- A camera that goes away and comes back ------------------------------------------------------

constexpr const char* kLeaving = "127.0.0.2";
constexpr const char* kStaying = "127.0.0.3";
constexpr auto kSessionTimeout = 15s;

struct OutageCase {
    const char* name;
    /// Arguments of a camera that takes the leaving one's place during the outage; none when
    /// nothing listens there.
    std::optional<std::vector<std::string>> standIn;
    const char* cause;
};

void PrintTo(const OutageCase& c, std::ostream* out) { *out << c.name; }

const OutageCase kOutages[] = {
    {"CameraKilled", std::nullopt, "unreachable"},
    // Alive, but it hangs up on every connection.
    {"CameraHangsUp", std::vector<std::string>{"--refuse"}, "closed"},
};

class ScrapedOutage : public FleetMonitorPrometheus, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(ScrapedOutage, OneCameraDownAndUpAgainIsOneOutageOfItsLength) {
    const OutageCase& c = GetParam();
    constexpr int kDownAfter = 3;
    TestCam::Options leavingOptions;
    leavingOptions.bind = kLeaving;
    auto leaving = std::make_unique<TestCam>(leavingOptions);
    leavingOptions.rtspPort = leaving->rtspPort();
    TestCam::Options stayingOptions;
    stayingOptions.bind = kStaying;
    stayingOptions.rtspPort = leaving->rtspPort();
    TestCam staying(stayingOptions);

    StartVidsonde({"--down-after", std::to_string(kDownAfter), "--retry-max", "1", "-x",
                   std::to_string(leaving->rtspPort()), kLeaving, kStaying});
    ASSERT_TRUE(prometheus->WaitForValue(
        "sum(vidsonde_stream_up)", [](double v) { return v == 2; }, kStreamUpTimeout))
        << Tail(vidsonde->Output());
    // Also where the other camera's scrapes are looked at from.
    const double killedUnix = UnixNow();
    const auto killed = Clock::now();
    leaving->Stop(SIGKILL);
    if (c.standIn) {
        TestCam::Options standIn = leavingOptions;
        standIn.args = *c.standIn;
        leaving = std::make_unique<TestCam>(standIn);
    }

    // Down within down-after, one poll of vidsonde's and one scrape, as Prometheus stored it.
    const double downBy = killedUnix + kDownAfter + kPublishSeconds + kScrapeSeconds;
    ASSERT_TRUE(prometheus->WaitForValue(
        Selector("up", kLeaving), [](double v) { return v == 0; }, 15s))
        << Tail(vidsonde->Output());
    while (UnixNow() < downBy + kScrapeSeconds) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(prometheus->Value(Selector("up", kLeaving), downBy), 0)
        << "not down " << downBy - killedUnix << " s after the kill";

    // Back on the same address and port.
    leaving.reset();
    leaving = std::make_unique<TestCam>(leavingOptions);
    ASSERT_TRUE(leaving->WaitForSessions(1, 0, kSessionTimeout)) << leaving->Output() << Tail(vidsonde->Output());
    const double outageTruth = Seconds(Clock::now() - killed);
    ASSERT_TRUE(prometheus->WaitForValue(
        Selector("up", kLeaving), [](double v) { return v == 1; }, 10s))
        << Tail(vidsonde->Output());

    // The figures published with the first frame already hold the whole outage.
    const auto downSeconds = prometheus->Value(Selector("down_seconds_total", kLeaving));
    ASSERT_TRUE(downSeconds);
    // The outage runs from the last frame before the kill to the first frame of the session the
    // camera logged: a little after its start, and never more than a retry step after it.
    EXPECT_GE(*downSeconds, outageTruth - 0.5);
    EXPECT_LE(*downSeconds, outageTruth + 1 + kRetryStepSeconds);

    for (const auto& [cause, count] : ByCause("outages_total", kLeaving))
        EXPECT_EQ(count, cause == c.cause ? 1 : 0) << "outages caused by " << cause;
    for (const auto& [cause, count] : ByCause("outages_total", kStaying))
        EXPECT_EQ(count, 0) << "the other camera's outages caused by " << cause;
    EXPECT_EQ(prometheus->Value(Selector("down_seconds_total", kStaying)), 0);
    // The other camera stayed up at every scrape since the kill.
    const int window = int(UnixNow() - killedUnix);
    EXPECT_EQ(prometheus->Value("min_over_time(" + Selector("up", kStaying) + "[" + std::to_string(window) + "s])"), 1);

    // The events go out through the output thread, perhaps a moment after the figures.
    Eventually([&] { return EventLines().size() >= 2; }, 5s);
    const auto events = EventLines();
    ASSERT_EQ(events.size(), 2u) << ReadFile(directory.File("events.json"));
    EXPECT_EQ(JsonMember(events[0], "event"), "down");
    EXPECT_EQ(JsonMember(events[1], "event"), "up");
    for (const std::string& event : events) {
        EXPECT_EQ(JsonMember(event, "host"), std::string(kLeaving)) << event;
        EXPECT_EQ(JsonMember(event, "cause"), std::string(c.cause)) << event;
    }
}

INSTANTIATE_TEST_SUITE_P(FleetMonitorPrometheus, ScrapedOutage, ::testing::ValuesIn(kOutages),
                         [](const ::testing::TestParamInfo<OutageCase>& info) { return std::string(info.param.name); });

// A camera that hangs up now and then, with vidsonde back within a second or two, had no
// outage: each hang-up is one reconnect caused by a closed connection, as many as the camera
// ended sessions.
TEST_F(FleetMonitorPrometheus, EachHangUpIsOneClosedReconnectAndNoOutage) {
    constexpr int kCloseAfter = 5;
    constexpr int kHangUps = 2;
    TestCam camera({"--close-after", std::to_string(kCloseAfter)});
    StartVidsonde({"--down-after", "5", "--retry-max", "1", "-x", std::to_string(camera.rtspPort()), "127.0.0.1"});
    ASSERT_TRUE(prometheus->WaitForValue(
        "vidsonde_stream_up", [](double v) { return v == 1; }, kStreamUpTimeout))
        << Tail(vidsonde->Output());
    const double upSince = UnixNow();

    ASSERT_TRUE(camera.WaitForSessions(kHangUps + 1, kHangUps, std::chrono::seconds(10 * kCloseAfter)))
        << camera.Output();
    const double lastStarted = UnixNow();
    ASSERT_EQ(camera.SessionsEnded(), kHangUps) << camera.Output();
    // Evaluated where every hang-up so far has been published and scraped, seconds before the next.
    const double at = lastStarted + kPublishSeconds + kScrapeSeconds;
    while (UnixNow() < at + kScrapeSeconds) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(camera.SessionsEnded(), kHangUps) << "the camera hung up again too soon\n" << camera.Output();

    for (const auto& [cause, count] : ByCause("reconnects_total", "127.0.0.1", at))
        EXPECT_EQ(count, cause == "closed" ? kHangUps : 0) << "reconnects caused by " << cause;
    for (const auto& [cause, count] : ByCause("outages_total", "127.0.0.1", at))
        EXPECT_EQ(count, 0) << "outages caused by " << cause;
    const int window = int(at - upSince);
    EXPECT_EQ(prometheus->Value("min_over_time(vidsonde_stream_up[" + std::to_string(window) + "s])", at), 1);
}

// --- A real scrape of a fleet -------------------------------------------------------------------

TEST_F(FleetMonitorPrometheus, PromtoolAcceptsTheScrapeOfAHundredStreams) {
    constexpr int kStreams = 100;
    constexpr const char* kPromtool = "/usr/bin/promtool";
    if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed (package prometheus)";
    // One camera, one encoder: the streams differ in a parameter the camera ignores. They
    // connect at once, past GStreamer's listen backlog of 5.
    TestCam camera({"--backlog", "128", "--session-timeout", "120"});
    const std::string url = "rtsp://root:kelp@127.0.0.1:" + std::to_string(camera.rtspPort()) +
                            "/tarn-media/media.amp?videocodec=h264&resolution=320x240&fps=10&n=";
    // Label values a text format must escape, and one that is not ASCII.
    const std::vector<std::map<std::string, std::string>> groups = {
        {{"site", "north"}},
        {{"site", "south"}, {"room", "hall \"B\" \\ east\nwing"}},
        {{"site", "n\xc3\xb6rth"}},
        {},
    };
    nlohmann::json targets = nlohmann::json::array();
    const int perGroup = kStreams / int(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        nlohmann::json urls = nlohmann::json::array();
        for (int i = 0; i < perGroup; ++i) {
            urls.push_back(url + std::to_string(int(g) * perGroup + i));
        }
        targets.push_back({{"targets", urls}, {"labels", groups[g]}});
    }
    ASSERT_TRUE(directory.Write("targets.json", targets.dump()));
    StartVidsonde({"--targets", directory.File("targets.json")});

    ASSERT_TRUE(camera.WaitForSessions(kStreams, 0, 40s)) << camera.SessionsStarted() << " sessions\n"
                                                          << Tail(vidsonde->Output());
    ASSERT_TRUE(prometheus->WaitForValue(
        "count(vidsonde_stream_up == 1)", [](double v) { return v == kStreams; }, kStreamUpTimeout))
        << prometheus->Value("count(vidsonde_stream_up == 1)").value_or(-1) << " up\n"
        << Tail(vidsonde->Output());
    EXPECT_EQ(camera.SessionsStarted(), kStreams) << "a stream needed a second session";

    const FetchResult scrape = Fetch("http://127.0.0.1:" + std::to_string(listenPort) + "/metrics");
    ASSERT_EQ(scrape.code, CURLE_OK);
    ASSERT_EQ(scrape.status, 200);
    ASSERT_TRUE(directory.Write("metrics.txt", scrape.body));
    ChildProcess promtool(
        {"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + directory.File("metrics.txt")});
    EXPECT_EQ(promtool.Wait(30s), 0) << promtool.Output();
    EXPECT_EQ(promtool.Output(), "");

    // Prometheus read the same text: a series for every stream, the labels as the file gave them.
    EXPECT_EQ(prometheus->Value("count(count by (url) (vidsonde_stream_up))"), kStreams);
    for (const auto& labels : groups) {
        std::string selector = "vidsonde_stream_frames_total{";
        for (const auto& [name, value] : labels) selector += name + "=" + PromqlString(value) + ",";
        if (labels.empty()) selector += "site=\"\"";
        selector += "}";
        EXPECT_EQ(prometheus->Value("count(" + selector + ")"), perGroup) << selector;
    }
    // Each stream's URL, its password masked.
    std::set<std::string> expected, scraped;
    for (int n = 0; n < kStreams; ++n)
        expected.insert(std::string(url).replace(url.find("kelp"), 4, "***") + std::to_string(n));
    std::string error;
    const auto series = prometheus->Query("vidsonde_stream_up", &error);
    ASSERT_TRUE(series) << error;
    for (const PrometheusSample& sample : *series)
        if (sample.labels.count("url")) scraped.insert(sample.labels.at("url"));
    EXPECT_EQ(scraped, expected);
}

}  // namespace
