// Several jobs on one -F name: each gets a file of its own that names its camera and carries the
// legend, the headers and its frames; the terminal still gets the closing table. Under --tag
// every frame line names its job and address. Each of three cameras counts the pictures it sent,
// so every file is checked against the camera it claims to come from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunOutput.h"
#include "support/SplitRun.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The pictures the camera's one session sent, from its log line; -1 when it has none.
long SentFrames(const TestCam& camera) {
    const auto lines = camera.Lines("testcam: frames ");
    if (lines.size() != 1) return -1;
    const size_t at = lines[0].find("sent=");
    return at == std::string::npos ? -1 : std::stol(lines[0].substr(at + 5));
}

class SharedOutputRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("vidsonde-shared-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        TestCam::Options options;
        options.args = {"--count-frames"};
        for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
            options.bind = address;
            cameras.push_back(std::make_unique<TestCam>(options));
            options.rtspPort = cameras.front()->rtspPort();
        }
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Port() const { return std::to_string(cameras.front()->rtspPort()); }
    std::string Url(int host) const {
        return "rtsp://127.0.0." + std::to_string(host) + ":" + Port() +
               "/tarn-media/media.amp?audio=0&videocodec=h264";
    }

    fs::path dir;
    std::vector<std::unique_ptr<TestCam>> cameras;
};

TEST_F(SharedOutputRun, RangeOnOneNameGivesAFilePerCameraAndTheTableOnTheTerminal) {
    const SplitRun run = RunVidsondeSplit({"-x", Port(), "-E", "4", "-M", "--tag", "-a", "rtpseqalarm", "-p",
                                           dir.string(), "-F", "cam.txt", "127.0.0.1-3"},
                                          40s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string base = (dir / "cam").string();
    EXPECT_EQ(WithoutPlayingLines(run.err), "vidsonde: several streams write to " + base +
                                                ".txt: each gets its own file, " + base + "-127.0.0.1.txt " + base +
                                                "-127.0.0.2.txt " + base + "-127.0.0.3.txt\n");
    EXPECT_FALSE(fs::exists(dir / "cam.txt"));

    // The whole table on the terminal, in command-line order, though every job has a file.
    const auto rows = ReportRows(run.out);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    for (int host = 1; host <= 3; ++host) EXPECT_EQ(rows[size_t(host - 1)].url, Url(host));
    EXPECT_EQ(Count(run.out, "] 0000"), 0) << "frame lines belong in the files";

    for (int host = 1; host <= 3; ++host) {
        SCOPED_TRACE("127.0.0." + std::to_string(host));
        const TestCam& camera = *cameras[size_t(host - 1)];
        ASSERT_TRUE(camera.WaitForSessions(1, 1, 5s)) << camera.Output();
        const std::string text = Read(dir / ("cam-127.0.0." + std::to_string(host) + ".txt"));
        // Its camera first, then the legend, the column header and the analyser header.
        EXPECT_EQ(text.rfind("URL: " + Url(host) + "\nFrame monitor columns have the following meaning:\n", 0), 0u)
            << text.substr(0, 500);
        EXPECT_EQ(Count(text, "\nFrame #    Time "), 1);
        EXPECT_EQ(Count(text, "\nSEQUENCEALARM:\tLocaltime"), 1);

        // Every frame line carries this job's tag; none of another job's.
        const std::string tag = "[" + std::to_string(host - 1) + " 127.0.0." + std::to_string(host) + "] ";
        const std::regex tagged("^" + std::regex_replace(tag, std::regex(R"([\[\].])"), R"(\$&)") + "[0-9]{10} ");
        const int lines = CountLines(text, tagged);
        EXPECT_EQ(Count(text, "] 0000"), Count(text, tag + "0000")) << "frame lines of other jobs";
        // As many frames as this camera sent, none lost to another job's file; less those sent
        // after the run ended and before the camera had the TEARDOWN (a second at most). The
        // camera marks the start of its count when it has answered PLAY, so one picture already
        // on its way may come on top.
        const long sent = SentFrames(camera);
        ASSERT_GT(sent, 50) << camera.Output();
        EXPECT_LE(lines, sent + 1);
        EXPECT_GE(lines, sent - 25);

        // The file's own table: a header and this job's row.
        const auto own = ReportRows(text);
        ASSERT_EQ(own.size(), 1u) << text.substr(text.size() > 1000 ? text.size() - 1000 : 0);
        EXPECT_EQ(own[0].url, Url(host));
        EXPECT_EQ(own[0].frames, rows[size_t(host - 1)].frames);
    }
}

// Without --tag the lines keep their old form, and a name of one job's own is left as given.
TEST_F(SharedOutputRun, DistinctNamesAndNoTagKeepTheFormat) {
    const SplitRun run = RunVidsondeSplit(
        {"-x", Port(), "-E", "3", "-M", "-p", dir.string(), "-F", "a.txt", "127.0.0.1", "-F", "b.txt", "127.0.0.2"},
        40s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(WithoutPlayingLines(run.err), "");
    EXPECT_EQ(ReportRows(run.out).size(), 2u) << run.out;
    for (const char* name : {"a.txt", "b.txt"}) {
        const std::string text = Read(dir / name);
        EXPECT_GT(CountLines(text, std::regex("^[0-9]{10} ")), 40) << name;
        EXPECT_EQ(Count(text, "] 0000"), 0) << name;
        EXPECT_EQ(Count(text, "Frame monitor columns have the following meaning:"), 1) << name;
    }
}

}  // namespace
