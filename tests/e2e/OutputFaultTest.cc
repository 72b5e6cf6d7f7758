// An output file that cannot take the lines (a full disk, a file removed during the run) is told
// once on standard error, naming it; the job goes on counting and the other jobs of the run
// write their lines and report rows as usual.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "support/ChildProcess.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct OutputCase {
    const char* name;
    const char* file;      // the first job's -F
    bool removeDuringRun;  // its directory is removed once lines have reached the file
    const char* told;      // the line on standard error
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

std::string Read(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A directory of the test's own, gone afterwards.
class OutputFault : public ::testing::TestWithParam<OutputCase> {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vidsonde-output-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::remove_all(dir);
        fs::create_directories(dir / "doomed");
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_P(OutputFault, IsToldOnceAndTheOtherJobGoesOn) {
    const OutputCase& c = GetParam();
    TestCam camera;
    // Through a shell only to keep standard error apart from standard output.
    const std::string command = std::string("exec '") + VIDSONDE_BINARY + "' -x " + std::to_string(camera.rtspPort()) +
                                " -E 4 -M -F " + c.file + " 127.0.0.1 -F good.txt -r 320x240 127.0.0.1 2>errors.txt";
    ChildProcess run({"/bin/sh", "-c", command}, dir.string());
    if (c.removeDuringRun) {
        ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / c.file) && fs::file_size(dir / c.file) > 0; }, 15s))
            << run.Output();
        fs::remove_all(dir / "doomed");
    }
    ASSERT_EQ(run.Wait(30s), 0) << run.Output();
    const std::string errors = Read(dir / "errors.txt");
    EXPECT_EQ(WithoutPlayingLines(errors), std::string(c.told) + "\n");
    EXPECT_EQ(Count(WithoutPlayingLines(run.Output()), "vidsonde: "), 0) << run.Output();

    const std::string good = Read(dir / "good.txt");
    EXPECT_GT(CountLines(good, kFrameLine), 40) << good.substr(0, 2000);
    const auto rows = ReportRows(good);
    ASSERT_EQ(rows.size(), 1u) << good.substr(good.size() > 2000 ? good.size() - 2000 : 0);
    EXPECT_EQ(rows[0].url, "rtsp://127.0.0.1:" + std::to_string(camera.rtspPort()) +
                               "/tarn-media/media.amp?audio=0&videocodec=h264&resolution=320x240");
    EXPECT_GT(rows[0].frames, 40u);
    EXPECT_EQ(rows[0].lostPackets, 0u);
    EXPECT_TRUE(camera.WaitForSessions(2, 2, 5s)) << "both sessions torn down\n" << camera.Output();
}

INSTANTIATE_TEST_SUITE_P(Faults, OutputFault,
                         ::testing::Values(OutputCase{"FullDisk", "/dev/full", false,
                                                      "vidsonde: cannot write to /dev/full: No space left on device"},
                                           OutputCase{"RemovedFile", "doomed/x.txt", true,
                                                      "vidsonde: cannot write to doomed/x.txt: the file was removed"}),
                         [](const ::testing::TestParamInfo<OutputCase>& info) { return info.param.name; });

}  // namespace
