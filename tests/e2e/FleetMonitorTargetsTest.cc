// The long-running mode on a row of test cameras, one per address: the targets file read again
// while 20 streams run, and /probe. What vidsonde says is held against each camera's own log of
// the RTSP sessions it served, so a stream stopped, started or reconnected shows there whatever
// vidsonde reports.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/CameraFleet.h"
#include "support/FlatJson.h"
#include "support/MetricsScrape.h"
#include "support/MonitorRun.h"
#include "support/RunOutput.h"
#include "support/TemporaryDirectory.h"

namespace {

using namespace std::chrono_literals;

using Labels = std::map<std::string, std::string>;
/// What a targets file lists: camera index -> the labels of its target.
using Targets = std::map<size_t, Labels>;

// Small pictures at a low rate: 20 encoders share the machine with the rest of the suite.
const std::vector<std::string> kLightStream = {"-r", "160x120", "-f", "5"};
constexpr auto kAllUpTimeout = 40s;
constexpr auto kChangeTimeout = 20s;
// Long enough for a stream that was wrongly stopped or started to show it in a camera's log
// and in two publications of the figures.
constexpr auto kSettle = 2500ms;

/// `targets` as Prometheus file_sd JSON: one group per label set, consecutive cameras as a range
/// ("127.0.0.41-45"), the others one by one.
std::string TargetsFileText(const CameraFleet& fleet, const Targets& targets) {
    std::map<Labels, std::vector<size_t>> groups;
    for (const auto& [camera, labels] : targets) groups[labels].push_back(camera);
    std::string text = "[\n";
    for (auto group = groups.begin(); group != groups.end(); ++group) {
        const std::vector<size_t>& cameras = group->second;
        std::string list;
        for (size_t i = 0; i < cameras.size();) {
            size_t last = i;
            while (last + 1 < cameras.size() && cameras[last + 1] == cameras[last] + 1) ++last;
            std::string target = fleet.Address(cameras[i]);
            if (last > i)
                target += "-" + fleet.Address(cameras[last]).substr(fleet.Address(cameras[last]).rfind('.') + 1);
            list += (list.empty() ? "\"" : ", \"") + target + "\"";
            i = last + 1;
        }
        std::string labels;
        for (const auto& [name, value] : group->first)
            labels += (labels.empty() ? "\"" : ", \"") + name + "\": \"" + value + "\"";
        text += "  {\"targets\": [" + list + "], \"labels\": {" + labels + "}}";
        text += std::next(group) == groups.end() ? "\n" : ",\n";
    }
    return text + "]\n";
}

/// Writes `text` to a new file beside `path` and renames it over `path`, as an editor or a
/// deployment tool does: a reader sees the old file or the new one, never half of one.
bool ReplaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::string Describe(const Labels& labels) {
    std::string text = "{";
    for (const auto& [name, value] : labels) text += (text.size() > 1 ? "," : "") + name + "=" + value;
    return text + "}";
}

/// Whether the scrape serves exactly `targets`, each up and with its labels.
bool Serves(const CameraFleet& fleet, const Targets& targets, const MetricsScrape& scrape) {
    std::set<std::string> wanted;
    for (const auto& [camera, labels] : targets) {
        const std::string address = fleet.Address(camera);
        wanted.insert(address);
        if (scrape.Value("vidsonde_stream_up", address) != 1.0) return false;
        if (scrape.TargetLabels("vidsonde_stream_up", address) != labels) return false;
    }
    return scrape.Cameras("vidsonde_stream_up") == wanted;
}

/// The differences between the scrape and `targets`, for a failure message.
std::string Mismatches(const CameraFleet& fleet, const Targets& targets, const MetricsScrape& scrape) {
    std::ostringstream text;
    if (!scrape.Error().empty()) text << scrape.Error() << "\n";
    std::set<std::string> wanted;
    for (const auto& [camera, labels] : targets) {
        const std::string address = fleet.Address(camera);
        wanted.insert(address);
        const auto up = scrape.Value("vidsonde_stream_up", address);
        const auto shown = scrape.TargetLabels("vidsonde_stream_up", address);
        if (up != 1.0) text << address << ": up " << (up ? std::to_string(*up) : "not one sample") << "\n";
        if (shown && *shown != labels)
            text << address << ": labels " << Describe(*shown) << ", not " << Describe(labels) << "\n";
    }
    for (const std::string& camera : scrape.Cameras("vidsonde_stream_up"))
        if (!wanted.count(camera)) text << camera << ": served, though not a target\n";
    return text.str();
}

/// The JSON lines of type `type` in `file`.
std::vector<std::string> JsonLines(const std::string& file, const std::string& type) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (JsonMember(line, "type") == type) lines.push_back(line);
    return lines;
}

std::string Escaped(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.c_str(), int(text.size()));
    std::string result = escaped != nullptr ? escaped : "";
    curl_free(escaped);
    return result;
}

/// 20 streams from 20 cameras, named by a targets file, all up; three more cameras wait unlisted.
class FleetTargets : public ::testing::Test {
protected:
    static constexpr int kFirstHost = 31;
    static constexpr int kCameras = 23;
    static constexpr size_t kListed = 20;

    void SetUp() override {
        fleet = std::make_unique<CameraFleet>(kFirstHost, kCameras);
        ASSERT_FALSE(directory.Path().empty());
        std::filesystem::create_directory(directory.File("watched"));
        path = directory.File("watched/targets.json");
        events = directory.File("events.jsonl");
        // Ten in a rack of the north site, ten in the south: one group of single addresses and
        // one range.
        for (size_t i = 0; i < kListed; ++i)
            targets[i] = i < 10 ? Labels{{"site", "north"}, {"rack", "1"}} : Labels{{"site", "south"}};
        ASSERT_TRUE(ReplaceFile(path, TargetsFileText(*fleet, targets)));
        std::vector<std::string> args{"--targets", path, "-x", std::to_string(fleet->Port()), "--json", events};
        args.insert(args.end(), kLightStream.begin(), kLightStream.end());
        run = std::make_unique<MonitorRun>(args);
        ASSERT_TRUE(run->Serving()) << run->Output();
        MetricsScrape scrape;
        ASSERT_TRUE(run->WaitForScrape([&](const MetricsScrape& s) { return Serves(*fleet, targets, s); },
                                       kAllUpTimeout, scrape))
            << Mismatches(*fleet, targets, scrape) << run->Output();
        for (size_t i = 0; i < fleet->Size(); ++i) ExpectSessions(i, i < kListed ? 1 : 0, 0);
    }

    void ExpectSessions(size_t camera, int started, int ended) {
        const TestCam& cam = fleet->Camera(camera);
        EXPECT_EQ(cam.SessionsStarted(), started) << fleet->Address(camera) << "\n" << cam.Output();
        EXPECT_EQ(cam.SessionsEnded(), ended) << fleet->Address(camera) << "\n" << cam.Output();
    }

    /// No stream of `targets` reconnected, and each camera saw the one session it started with.
    void ExpectUntouched(const Targets& kept, const MetricsScrape& scrape) {
        for (const auto& [camera, labels] : kept) {
            ExpectSessions(camera, 1, 0);
            EXPECT_EQ(scrape.Sum("vidsonde_stream_reconnects_total", fleet->Address(camera)), 0.0)
                << fleet->Address(camera);
        }
    }

    /// Ends the run; no stream may have gone down at any time.
    void ExpectNoOutage() {
        EXPECT_EQ(run->Stop(), 0) << run->Output();
        for (const std::string& line : JsonLines(events, "event")) ADD_FAILURE() << "told: " << line;
        EXPECT_EQ(Count(run->Output(), ": down, no frame for "), 0) << run->Output();
    }

    TemporaryDirectory directory;
    std::string path;
    std::string events;
    std::unique_ptr<CameraFleet> fleet;
    Targets targets;
    std::unique_ptr<MonitorRun> run;
};

TEST_F(FleetTargets, RewrittenFileStopsStartsAndRelabelsOnlyWhatChanged) {
    Targets wanted = targets;
    const std::vector<size_t> removed = {2, 9, 15};
    const std::vector<size_t> added = {20, 21, 22};
    for (size_t camera : removed) wanted.erase(camera);
    for (size_t camera : added) wanted[camera] = {{"site", "east"}, {"rack", "9"}};
    wanted[5] = {{"site", "north"}, {"rack", "2"}};   // a label's value changes
    wanted[17] = {{"site", "west"}, {"floor", "3"}};  // a label comes, another goes
    Targets unchanged = wanted;
    for (size_t camera : added) unchanged.erase(camera);
    unchanged.erase(5);
    unchanged.erase(17);
    ASSERT_EQ(unchanged.size(), 15u);

    ASSERT_TRUE(ReplaceFile(path, TargetsFileText(*fleet, wanted)));
    ASSERT_TRUE(run->WaitForOutput("vidsonde: targets read again: 3 added, 3 removed, 2 relabelled, 15 unchanged\n",
                                   kChangeTimeout))
        << run->Output();
    for (size_t camera : removed)
        EXPECT_TRUE(fleet->Camera(camera).WaitForSessions(1, 1, kChangeTimeout)) << fleet->Address(camera);
    for (size_t camera : added)
        EXPECT_TRUE(fleet->Camera(camera).WaitForSessions(1, 0, kChangeTimeout)) << fleet->Address(camera);
    // Then time for any other stream to move, had the reload touched it.
    std::this_thread::sleep_for(kSettle);
    MetricsScrape scrape;
    ASSERT_TRUE(
        run->WaitForScrape([&](const MetricsScrape& s) { return Serves(*fleet, wanted, s); }, kChangeTimeout, scrape))
        << Mismatches(*fleet, wanted, scrape);
    EXPECT_EQ(scrape.Plain("vidsonde_streams"), 20.0);

    // The removed: their one session ended (TEARDOWN) and none began again.
    for (size_t camera : removed) ExpectSessions(camera, 1, 1);
    // The added: one session each, which is their stream in the scrape with the file's labels.
    for (size_t camera : added) {
        ExpectSessions(camera, 1, 0);
        EXPECT_GT(scrape.Value("vidsonde_stream_frames_total", fleet->Address(camera)).value_or(0), 0.0);
    }
    // The relabelled and the unchanged kept their first session and never reconnected.
    Targets kept = unchanged;
    kept[5] = wanted[5];
    kept[17] = wanted[17];
    ExpectUntouched(kept, scrape);
    for (size_t camera : added) EXPECT_EQ(scrape.Sum("vidsonde_stream_reconnects_total", fleet->Address(camera)), 0.0);
    ExpectNoOutage();
}

/// Descriptors the process holds now.
size_t OpenDescriptors(pid_t pid) {
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(fds, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// A target taken out and put back is a stream of its own: it neither inherits the old stream's
// counts nor is ended by the old one's stop, and the old session leaves no descriptor behind.
TEST_F(FleetTargets, ATargetRemovedAndPutBackStartsAfreshAndLeavesNothingBehind) {
    constexpr size_t kCamera = 3;
    const std::string address = fleet->Address(kCamera);
    const size_t descriptors = OpenDescriptors(run->Pid());
    ASSERT_GT(descriptors, 0u);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        Targets without = targets;
        without.erase(kCamera);
        ASSERT_TRUE(ReplaceFile(path, TargetsFileText(*fleet, without)));
        ASSERT_TRUE(fleet->Camera(kCamera).WaitForSessions(round, round, kChangeTimeout)) << address;
        ASSERT_TRUE(ReplaceFile(path, TargetsFileText(*fleet, targets)));
        ASSERT_TRUE(fleet->Camera(kCamera).WaitForSessions(round + 1, round, kChangeTimeout)) << address;
    }
    MetricsScrape scrape;
    ASSERT_TRUE(
        run->WaitForScrape([&](const MetricsScrape& s) { return Serves(*fleet, targets, s); }, kChangeTimeout, scrape))
        << Mismatches(*fleet, targets, scrape);
    std::this_thread::sleep_for(kSettle);
    // The stream came back seconds ago: its counts are those seconds', not the whole run's.
    ASSERT_TRUE(run->WaitForScrape([](const MetricsScrape&) { return true; }, kChangeTimeout, scrape));
    const double frames = scrape.Value("vidsonde_stream_frames_total", address).value_or(-1);
    const double neighbour = scrape.Value("vidsonde_stream_frames_total", fleet->Address(kCamera + 1)).value_or(-1);
    EXPECT_GT(frames, 0) << address;
    EXPECT_LT(frames, neighbour) << address;
    EXPECT_EQ(scrape.Sum("vidsonde_stream_reconnects_total", address), 0.0);
    EXPECT_EQ(OpenDescriptors(run->Pid()), descriptors);
    ExpectSessions(kCamera, 4, 3);
    ExpectNoOutage();
}

TEST_F(FleetTargets, HangUpReadsTheFileAgainAndABrokenFileKeepsTheTargets) {
    // Written through a second name of the same file in another directory: the watch on the
    // targets file's directory does not see it, so only SIGHUP can bring it in.
    const std::string side = directory.File("side");
    std::filesystem::create_directory(side);
    ASSERT_EQ(link(path.c_str(), (side + "/targets.json").c_str()), 0);
    Targets wanted = targets;
    wanted.erase(0);
    {
        std::ofstream out(side + "/targets.json", std::ios::binary | std::ios::trunc);
        out << TargetsFileText(*fleet, wanted);
        ASSERT_TRUE(out.flush());
    }
    std::this_thread::sleep_for(kSettle);
    ASSERT_EQ(Count(run->Output(), "targets read again"), 0) << "the change was seen without SIGHUP";
    ExpectSessions(0, 1, 0);

    run->Signal(SIGHUP);
    ASSERT_TRUE(run->WaitForOutput("vidsonde: targets read again: 0 added, 1 removed, 0 relabelled, 19 unchanged\n",
                                   kChangeTimeout))
        << run->Output();
    EXPECT_TRUE(fleet->Camera(0).WaitForSessions(1, 1, kChangeTimeout)) << fleet->Camera(0).Output();

    // Not JSON: said, and the 19 targets run on as they were.
    ASSERT_TRUE(ReplaceFile(path, "[{\"targets\": [\"" + fleet->Address(1) + "\", \"" + fleet->Address(2) + "\"]"));
    ASSERT_TRUE(run->WaitForOutput("; keeping the 19 targets read before\n", kChangeTimeout)) << run->Output();
    EXPECT_NE(run->Output().find("vidsonde: " + path + ": not JSON: "), std::string::npos) << run->Output();
    std::this_thread::sleep_for(kSettle);
    MetricsScrape scrape;
    EXPECT_TRUE(
        run->WaitForScrape([&](const MetricsScrape& s) { return Serves(*fleet, wanted, s); }, kChangeTimeout, scrape))
        << Mismatches(*fleet, wanted, scrape);
    ExpectUntouched(wanted, scrape);

    // The watch outlives the broken file: the next good one is read, and changes nothing here.
    ASSERT_TRUE(ReplaceFile(path, TargetsFileText(*fleet, wanted)));
    ASSERT_TRUE(run->WaitForOutput("vidsonde: targets read again: 0 added, 0 removed, 0 relabelled, 19 unchanged\n",
                                   kChangeTimeout))
        << run->Output();
    std::this_thread::sleep_for(kSettle);
    EXPECT_TRUE(
        run->WaitForScrape([&](const MetricsScrape& s) { return Serves(*fleet, wanted, s); }, kChangeTimeout, scrape))
        << Mismatches(*fleet, wanted, scrape);
    ExpectUntouched(wanted, scrape);
    ExpectSessions(0, 1, 1);
    ExpectNoOutage();
}

/// One camera named by the targets file, and one that is not listed.
class FleetProbe : public ::testing::Test {
protected:
    static constexpr int kFirstHost = 61;
    static constexpr size_t kServed = 0;
    static constexpr size_t kUnlisted = 1;
    static constexpr int kProbeSeconds = 2;

    void SetUp() override {
        // The count of pictures each session was sent, for the probe's own session.
        fleet = std::make_unique<CameraFleet>(kFirstHost, 2, std::vector<std::string>{"--count-frames"});
        ASSERT_FALSE(directory.Path().empty());
        path = directory.File("targets.json");
        targets[kServed] = {{"site", "probe"}};
        ASSERT_TRUE(ReplaceFile(path, TargetsFileText(*fleet, targets)));
    }

    /// Runs vidsonde on the file with `more` arguments, until the served stream is up.
    void Start(std::vector<std::string> more) {
        // First: a switch that ends the command line would get the usage text instead of a run.
        std::vector<std::string> args = more;
        args.insert(args.end(), {"--targets", path, "-x", std::to_string(fleet->Port())});
        args.insert(args.end(), kLightStream.begin(), kLightStream.end());
        run = std::make_unique<MonitorRun>(args);
        ASSERT_TRUE(run->Serving()) << run->Output();
        ASSERT_TRUE(run->WaitForScrape([&](const MetricsScrape& s) { return Serves(*fleet, targets, s); },
                                       kAllUpTimeout, served))
            << Mismatches(*fleet, targets, served) << run->Output();
    }

    FetchResult Probe(const std::string& target) {
        return run->Get("/probe?target=" + Escaped(target) + "&seconds=" + std::to_string(kProbeSeconds));
    }

    TemporaryDirectory directory;
    std::string path;
    std::unique_ptr<CameraFleet> fleet;
    Targets targets;
    std::unique_ptr<MonitorRun> run;
    MetricsScrape served;  // the first scrape with the served stream up
};

TEST_F(FleetProbe, ServedTargetAnswersFromItsWarmSessionAndAnUnlistedOneIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Start({}));
    const std::string address = fleet->Address(kServed);
    std::string streamUrl;
    for (const MetricSample& sample : served.Samples())
        if (sample.name == "vidsonde_stream_up" && sample.labels.count("url")) streamUrl = sample.labels.at("url");
    ASSERT_NE(streamUrl.find(address), std::string::npos) << streamUrl;

    // By its address or by the URL its series carry.
    for (const std::string& target : {address, streamUrl}) {
        SCOPED_TRACE(target);
        const FetchResult answer = Probe(target);
        ASSERT_EQ(answer.code, CURLE_OK);
        ASSERT_EQ(answer.status, 200) << answer.body;
        const MetricsScrape probe = MetricsScrape::Parse(answer.body);
        EXPECT_EQ(probe.Error(), "");
        EXPECT_EQ(probe.Cameras("vidsonde_stream_up"), std::set<std::string>{address});
        EXPECT_EQ(probe.Value("vidsonde_stream_up", address), 1.0);
        EXPECT_GT(probe.Value("vidsonde_stream_frames_total", address).value_or(0), 0.0);
        EXPECT_EQ(probe.TargetLabels("vidsonde_stream_up", address), targets[kServed]);
        // The camera saw no session but the stream's own.
        EXPECT_EQ(fleet->Camera(kServed).SessionsStarted(), 1) << fleet->Camera(kServed).Output();
    }

    const FetchResult refused = Probe(fleet->Address(kUnlisted));
    ASSERT_EQ(refused.code, CURLE_OK);
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_NE(refused.body.find("--probe-any"), std::string::npos) << refused.body;
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(fleet->Camera(kUnlisted).SessionsStarted(), 0) << fleet->Camera(kUnlisted).Output();
    MetricsScrape after;
    EXPECT_TRUE(
        run->WaitForScrape([&](const MetricsScrape& s) { return Serves(*fleet, targets, s); }, kChangeTimeout, after))
        << Mismatches(*fleet, targets, after);
    EXPECT_EQ(fleet->Camera(kServed).SessionsStarted(), 1);
    EXPECT_EQ(fleet->Camera(kServed).SessionsEnded(), 0);
    EXPECT_EQ(run->Stop(), 0) << run->Output();
}

TEST_F(FleetProbe, ProbeAnyRunsASessionOfItsOwnForAnUnlistedCamera) {
    ASSERT_NO_FATAL_FAILURE(Start({"--probe-any"}));
    const std::string address = fleet->Address(kUnlisted);
    const FetchResult answer = Probe(address);
    ASSERT_EQ(answer.code, CURLE_OK);
    ASSERT_EQ(answer.status, 200) << answer.body << run->Output();
    const MetricsScrape probe = MetricsScrape::Parse(answer.body);
    EXPECT_EQ(probe.Error(), "");
    EXPECT_EQ(probe.Cameras("vidsonde_stream_up"), std::set<std::string>{address});
    EXPECT_EQ(probe.TargetLabels("vidsonde_stream_up", address), Labels{});
    const double frames = probe.Value("vidsonde_stream_frames_total", address).value_or(0);
    EXPECT_GT(frames, 0.0);

    // Its session started and was torn down when the probe was over.
    TestCam& camera = fleet->Camera(kUnlisted);
    ASSERT_TRUE(camera.WaitForSessions(1, 1, kChangeTimeout)) << camera.Output();
    EXPECT_EQ(camera.SessionsStarted(), 1) << camera.Output();
    // The pictures the camera sent that session, counted where they were made. Its count may be
    // a picture or two off what a client sees around PLAY, and the probe's figures are taken
    // just before its TEARDOWN, with a picture or so still on the way.
    const auto sent = camera.Lines("testcam: frames ");
    ASSERT_EQ(sent.size(), 1u) << camera.Output();
    const double sentFrames = std::stod(sent[0].substr(sent[0].find("sent=") + 5));
    EXPECT_LE(frames, sentFrames + 2) << sent[0];
    EXPECT_GE(frames, sentFrames - 3) << sent[0];

    // The probe left the run as it was: the served stream alone, on its first session.
    std::this_thread::sleep_for(kSettle);
    MetricsScrape after;
    EXPECT_TRUE(
        run->WaitForScrape([&](const MetricsScrape& s) { return Serves(*fleet, targets, s); }, kChangeTimeout, after))
        << Mismatches(*fleet, targets, after);
    EXPECT_EQ(after.Plain("vidsonde_streams"), 1.0);
    EXPECT_EQ(camera.SessionsStarted(), 1);
    EXPECT_EQ(fleet->Camera(kServed).SessionsStarted(), 1);
    EXPECT_EQ(fleet->Camera(kServed).SessionsEnded(), 0);
    EXPECT_EQ(run->Stop(), 0) << run->Output();
}

TEST(FleetRunTime, DashEEndsTheLongRunningModeWithItsStreams) {
    constexpr int kRunSeconds = 3;
    CameraFleet fleet(64, 1, {"--count-frames"});
    std::vector<std::string> args{"-x", std::to_string(fleet.Port()), "-E", std::to_string(kRunSeconds)};
    args.insert(args.end(), kLightStream.begin(), kLightStream.end());
    args.push_back(fleet.Address(0));
    MonitorRun run(args);
    ASSERT_TRUE(run.Serving()) << run.Output();
    // Over by itself, with a stream that delivered: status 0.
    ASSERT_EQ(run.Wait(kChangeTimeout + std::chrono::seconds(kRunSeconds)), 0) << run.Output();
    TestCam& camera = fleet.Camera(0);
    ASSERT_TRUE(camera.WaitForSessions(1, 1, kChangeTimeout)) << camera.Output();
    EXPECT_EQ(camera.SessionsStarted(), 1) << camera.Output();
    const auto rows = ReportRows(run.Output());
    ASSERT_EQ(rows.size(), 1u) << run.Output();
    // As for a probe: the figures are taken just before the TEARDOWN.
    const auto sent = camera.Lines("testcam: frames ");
    ASSERT_EQ(sent.size(), 1u) << camera.Output();
    const unsigned long sentFrames = std::stoul(sent[0].substr(sent[0].find("sent=") + 5));
    EXPECT_LE(rows[0].frames, sentFrames + 2) << sent[0];
    EXPECT_GE(rows[0].frames + 3, sentFrames) << sent[0];
}

}  // namespace
