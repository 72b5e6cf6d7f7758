// The results file for scripts (--json, --interval) and the pass/fail exit status, read by an
// independent JSON reader (jq) from real runs against the local test camera.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LoopbackNamespace.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

struct JqResult {
    int status = -1;
    std::string output;
};

/// jq with `filter` over the lines of `file` read as one array (-s), compact output.
JqResult Jq(const std::string& filter, const std::string& file) {
    const std::string command = "jq -e -c -s '" + filter + "' '" + file + "' 2>&1";
    JqResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result;
}

bool HaveJq() { return std::system("command -v jq >/dev/null 2>&1") == 0; }

/// A results file in a directory of the test's own, removed afterwards.
class ResultsFile {
public:
    ResultsFile() {
        char pattern[] = "/tmp/vidsonde-results-XXXXXX";
        directory = mkdtemp(pattern);
        path = directory + "/results.jsonl";
    }
    ~ResultsFile() { std::filesystem::remove_all(directory); }
    std::string Text() const {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string directory;
    std::string path;
};

class JsonResults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveJq()) GTEST_SKIP() << "jq is missing (tools/deps.sh installs it)";
    }
    std::string Port() const { return std::to_string(camera->rtspPort()); }
    std::unique_ptr<TestCam> camera = std::make_unique<TestCam>();
};

// Every line is a JSON object of schema 1; the stream lines name what the camera was asked for.
TEST_F(JsonResults, OneAndTwoStreamsParseAndTellTheirPictures) {
    ResultsFile one;
    {
        ChildProcess run(VidsondeArgs({"-x", Port(), "-E", "3", "--json", one.path, "127.0.0.1"}));
        ASSERT_EQ(run.Wait(30s), 0) << run.Output();
        const auto rows = ReportRows(run.Output());
        ASSERT_EQ(rows.size(), 1u) << run.Output();
        const JqResult all = Jq("map(.schema == 1 and .type == \"stream\") | all", one.path);
        EXPECT_EQ(all.output, "true") << one.Text();
        const JqResult stream =
            Jq(".[0] | [.job, .host, .transport, .codec, .width, .height, .packets + .lost, "
               ".frames + .broken_frames, .url, (.errors | length)]",
               one.path);
        EXPECT_EQ(stream.status, 0) << one.Text();
        // The closing table and the results file tell the same run.
        EXPECT_EQ(stream.output, "[0,\"127.0.0.1\",\"tcp\",\"h264\",640,480," + std::to_string(rows[0].packets) + "," +
                                     std::to_string(rows[0].frames) + ",\"rtsp://127.0.0.1:" + Port() +
                                     "/tarn-media/media.amp?audio=0&videocodec=h264\",0]");
        // Figures a camera at 25 fps and about 1 Mbit/s with a key frame every second gives.
        EXPECT_EQ(Jq(".[0] | [.key_frames > 0, .bitrate_kbps > 200, .rtsp_describe_ms > 0, .rtsp_setup_ms > 0, "
                     ".rtsp_play_ms > 0, .first_frame_ms > 0, (.jitter_ms | type), .restarts]",
                     one.path)
                      .output,
                  R"([true,true,true,true,true,true,"number",[]])")
            << one.Text();
    }
    ResultsFile two;
    {
        // A login in the URL, a UDP stream of 320x240 and an H.265 stream of 208x120 over TCP.
        const std::string url =
            "rtsp://root:kelp@127.0.0.1:" + Port() + "/tarn-media/media.amp?videocodec=h265&resolution=208x120";
        ChildProcess run(VidsondeArgs({"-x", Port(), "-E", "3", "--json=" + two.path, "-s", "udp", "-r", "320x240",
                                       "127.0.0.1", "-s", "tcp", "-u", url, "127.0.0.1"}));
        ASSERT_EQ(run.Wait(30s), 0) << run.Output();
        const JqResult streams = Jq(
            "map(select(.type == \"stream\") | [.job, .transport, .codec, .width, .height, (.frames > 25)])", two.path);
        EXPECT_EQ(streams.output, R"([[0,"udp","h264",320,240,true],[1,"tcp","h265",208,120,true]])") << two.Text();
        EXPECT_EQ(Jq(".[1].url", two.path).output, "\"rtsp://root:***@127.0.0.1:" + Port() +
                                                       "/tarn-media/media.amp?videocodec=h265&resolution=208x120\"");
        EXPECT_EQ(two.Text().find("kelp"), std::string::npos) << "the password never reaches the file";
    }
}

TEST_F(JsonResults, RefusedLoginIsListedWithItsStatus) {
    ResultsFile results;
    ChildProcess run(VidsondeArgs({"-x", Port(), "-E", "3", "-P", "wrong", "--json", results.path, "127.0.0.1"}));
    ASSERT_EQ(run.Wait(30s), 2) << run.Output();
    ASSERT_NE(run.Output().find("vidsonde: Error 401 (Unauthorized) on session"), std::string::npos) << run.Output();
    EXPECT_EQ(Jq(".[0] | [.frames, .codec, .width, .retries, .errors]", results.path).output,
              R"([0,null,null,0,[{"curl_code":0,"status":401,"action":"stopped"}]])")
        << results.Text();
}

TEST_F(JsonResults, IntervalLinesAddUpToTheTotals) {
    ResultsFile results;
    ChildProcess run(VidsondeArgs({"-x", Port(), "-E", "5", "--json", results.path, "--interval", "1", "127.0.0.1",
                                   "-r", "320x240", "127.0.0.1"}));
    ASSERT_EQ(run.Wait(30s), 0) << run.Output();
    for (const char* job : {"0", "1"}) {
        SCOPED_TRACE(std::string("job ") + job);
        const std::string mine = std::string("map(select(.job == ") + job + " and .type == \"interval\"))";
        // About one a second for five seconds, each about a second long, in order.
        const JqResult count = Jq(mine + " | length", results.path);
        EXPECT_GE(std::stoi(count.output), 4) << results.Text();
        EXPECT_LE(std::stoi(count.output), 6) << results.Text();
        EXPECT_EQ(Jq(mine + " | .[1:] | map(.interval_s > 0.9 and .interval_s < 1.1) | all", results.path).output,
                  "true")
            << results.Text();
        EXPECT_EQ(Jq(mine + " | [.[].time_s] | . == sort", results.path).output, "true");
        // Interval packets and frames add up to the last interval's totals.
        EXPECT_EQ(Jq(mine + " | [(map(.packets) | add) == .[-1].total.packets, (map(.frames) | add) == "
                            ".[-1].total.frames, .[-1].total.frames > 50]",
                     results.path)
                      .output,
                  "[true,true,true]")
            << results.Text();
    }
    // The stream lines come last, one per job, after every interval line.
    EXPECT_EQ(Jq("map(.type) | .[-2:] == [\"stream\", \"stream\"] and (.[:-2] | all(. == \"interval\"))", results.path)
                  .output,
              "true");
}

// Two machines' worth of shards with the same command line: together they run every job once,
// and their results files concatenate into the whole run.
TEST_F(JsonResults, ShardsTogetherCoverEveryJobOnce) {
    ResultsFile first;
    ResultsFile second;
    const auto command = [&](const std::string& shard, const std::string& file) {
        return VidsondeArgs({"-x", Port(), "-E", "3", "--shard", shard, "--json", file, "-r", "160x120", "127.0.0.1",
                             "-r", "320x240", "127.0.0.1", "-r", "640x480", "127.0.0.1"});
    };
    ChildProcess one(command("1/2", first.path));
    ChildProcess two(command("2/2", second.path));
    ASSERT_EQ(one.Wait(30s), 0) << one.Output();
    ASSERT_EQ(two.Wait(30s), 0) << two.Output();
    EXPECT_EQ(ReportRows(one.Output()).size(), 2u) << one.Output();
    EXPECT_EQ(ReportRows(two.Output()).size(), 1u) << two.Output();
    ResultsFile whole;
    {
        std::ofstream out(whole.path);
        out << first.Text() << second.Text();
    }
    // The picture sizes are what each job asked the camera for.
    EXPECT_EQ(Jq("map([.job, .width, .height]) | sort", whole.path).output, "[[0,160,120],[1,320,240],[2,640,480]]")
        << whole.Text();
}

// Exit status 3 exactly when a stream misses a threshold, with one line per stream and
// threshold; the run still prints its table. The camera sends the frame rate asked for and
// drops every 100th packet (1%, which also breaks a few frames).
TEST(JsonResultsThresholds, ExitStatusThreeExactlyWhenAStreamMissesOne) {
    TestCam camera({"--drop-every", "100"});
    const std::string port = std::to_string(camera.rtspPort());
    struct Case {
        const char* name;
        std::vector<std::string> limits;
        int status;
        std::vector<std::string> missed;  // "job N: --option", one per line expected
    };
    const Case cases[] = {
        {"10 fps stream below 20", {"--min-fps", "20", "--max-loss", "50"}, 3, {"job 0, ", "--min-fps 20 "}},
        {"both lose 1% against 0.5%",
         {"--min-fps", "5", "--max-loss", "0.5"},
         3,
         {"job 0, ", "--max-loss 0.5 ", "job 1, ", "--max-loss 0.5 "}},
        {"all met", {"--min-fps", "5", "--max-loss=5", "--max-jitter", "1000"}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {VIDSONDE_BINARY, "-x", port, "-E", "4"};
        args.insert(args.end(), c.limits.begin(), c.limits.end());
        args.insert(args.end(), {"-f", "10", "127.0.0.1", "-f", "25", "127.0.0.1"});
        ChildProcess run(args);
        EXPECT_EQ(run.Wait(30s), c.status) << run.Output();
        const std::string& out = run.Output();
        EXPECT_EQ(ReportRows(out).size(), 2u) << out;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (line.find(" misses --") != std::string::npos) lines.push_back(line);
        }
        ASSERT_EQ(lines.size() * 2, c.missed.size()) << out;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].rfind("vidsonde: " + c.missed[2 * i], 0), 0u) << lines[i];
            EXPECT_NE(lines[i].find("misses " + c.missed[2 * i + 1]), std::string::npos) << lines[i];
        }
    }
}

// Ten cameras at ten addresses (one camera in a namespace of the test's own answering on all
// of them), results on standard output among the other lines.
TEST(JsonResultsMany, TenStreamsToStandardOutput) {
    if (!HaveJq()) GTEST_SKIP() << "jq is missing";
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (LoopbackNamespace::IpTool().empty()) GTEST_SKIP() << "no ip tool (iproute2)";
    LoopbackNamespace ns("vsjson");
    ASSERT_TRUE(ns.ok);
    TestCam::Options options;
    options.bind = "0.0.0.0";
    options.prefix = ns.Prefix();
    TestCam camera(options);
    std::vector<std::string> args = ns.Prefix();
    args.insert(args.end(),
                {VIDSONDE_BINARY, "-x", std::to_string(camera.rtspPort()), "-E", "4", "--json", "-", "127.0.0.1-10"});
    ChildProcess run(args);
    ASSERT_EQ(run.Wait(40s), 0) << run.Output();
    EXPECT_EQ(camera.SessionsStarted(), 10) << camera.Output();

    ResultsFile results;
    {
        std::ofstream json(results.path);
        std::istringstream in(run.Output());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] == '{') json << line << '\n';
        }
    }
    EXPECT_EQ(Jq("map(select(.type == \"stream\") | .host)", results.path).output,
              R"(["127.0.0.1","127.0.0.2","127.0.0.3","127.0.0.4","127.0.0.5","127.0.0.6","127.0.0.7",)"
              R"("127.0.0.8","127.0.0.9","127.0.0.10"])")
        << results.Text();
    EXPECT_EQ(Jq("map(.frames > 25 and .width == 640 and .job >= 0) | all", results.path).output, "true")
        << results.Text();
}

}  // namespace
