// The real vidsonde binary against the streaming test camera (tests/support/StreamingRtspCamera)
// playing habits of real cameras on the RTSP connection that carries the stream: bytes between
// frames, requests from the camera, odd answers, logins checked on every request, odd session
// descriptions. Each run's counts are held against the camera's own log: every packet it sent
// after PLAY counted once, none lost, no retry or restart, every camera request answered with
// its CSeq, every login verified, and with -M every picture counted once and decoded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FlatJson.h"
#include "support/RunOutput.h"
#include "support/StreamingRtspCamera.h"

namespace {

using namespace std::chrono_literals;
using Options = StreamingRtspCamera::Options;
using Description = StreamingRtspCamera::Description;

// Enough keep-alives at the camera's 2 s session time-out (one every ~1.6 s) to see them counted.
constexpr int kRunSeconds = 8;
// -E plus set-up and the TEARDOWN, with room for a loaded machine.
constexpr auto kRunTimeout = 40s;
constexpr int kStrayCrlfEvery = 100;
constexpr int kPictureWidth = 160;
constexpr int kPictureHeight = 120;

/// A directory of the test's own for the results file, removed afterwards.
class ResultsDirectory {
public:
    ResultsDirectory() {
        char pattern[] = "/tmp/vidsonde-owner-XXXXXX";
        directory = mkdtemp(pattern);
    }
    ~ResultsDirectory() { std::filesystem::remove_all(directory); }
    std::string Path(const std::string& name) const { return directory + "/" + name; }

private:
    std::string directory;
};

/// One run of vidsonde against a camera, and what the camera logged of it.
struct RunRecord {
    int status = -1;
    std::string output;
    std::string stream;  // the "stream" line of the results file
    StreamingCameraLog log;

    double Number(const char* name) const { return JsonNumber(stream, name).value_or(-1); }
    /// For failure messages: the camera's log, the results line and the end of the output.
    std::string Evidence() const {
        const size_t tail = output.size() > 3000 ? output.size() - 3000 : 0;
        return log.Text() + "results: " + stream + "\noutput (end):\n" + output.substr(tail);
    }
};

RunRecord RunAgainst(const Options& options, const std::vector<std::string>& extraArgs) {
    StreamingRtspCamera camera(options);
    RunRecord result;
    if (!camera.Ready()) return result;
    ResultsDirectory directory;
    const std::string results = directory.Path("results.jsonl");
    std::vector<std::string> args =
        VidsondeArgs({"-x", std::to_string(camera.Port()), "-E", std::to_string(kRunSeconds), "--json", results});
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.insert(args.end(), {"-u", camera.Url(), "127.0.0.1"});
    ChildProcess run(args);
    result.status = run.Wait(kRunTimeout);
    result.output = run.Output();
    camera.Stop();
    result.log = camera.Log();
    std::ifstream in(results);
    for (std::string line; std::getline(in, line);)
        if (JsonMember(line, "type") == "stream") result.stream = line;
    return result;
}

/// What every row asks: the run ends well, every packet the camera sent after PLAY is counted
/// exactly once (the camera's count, not the tool's other output), none lost, no retry or
/// restart, every camera request answered with its CSeq, and the session torn down.
void ExpectEveryPacketOnce(const RunRecord& run) {
    SCOPED_TRACE(run.Evidence());
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.stream.empty()) << "no stream line in the results file";
    EXPECT_EQ(run.log.plays, 1);
    EXPECT_GT(run.log.packets, uint64_t(kRunSeconds - 3) * 300) << "the camera streamed";
    EXPECT_EQ(run.Number("packets"), double(run.log.packets)) << "packets the camera sent after PLAY";
    EXPECT_EQ(run.Number("lost"), 0);
    if (run.log.firstSequence && run.log.lastSequence) {
        EXPECT_EQ(run.Number("first_sequence"), *run.log.firstSequence);
        EXPECT_EQ(uint64_t(run.Number("highest_sequence")) & 0xFFFF, *run.log.lastSequence);
    }
    EXPECT_EQ(run.Number("retries"), 0);
    EXPECT_NE(run.stream.find("\"errors\":[]"), std::string::npos);
    EXPECT_NE(run.stream.find("\"restarts\":[]"), std::string::npos);
    EXPECT_EQ(run.log.expiredSessions, 0) << "keep-alives kept the session";
    EXPECT_EQ(run.log.Unanswered(), 0) << "camera requests without an answer of the same CSeq";
    ASSERT_FALSE(run.log.requests.empty());
    EXPECT_EQ(run.log.requests.back().method, "TEARDOWN") << "the session ends with TEARDOWN";
}

Options With(const std::function<void(Options&)>& change) {
    Options options;
    change(options);
    return options;
}

// ----------------------------------------------------------------------------------------------
// Habits of the connection, each with and without a stray CR LF after every 100th frame.

struct ConnectionCase {
    const char* name;
    Options options;
};

void PrintTo(const ConnectionCase& c, std::ostream* out) { *out << c.name; }

class ConnectionHabit : public testing::TestWithParam<std::tuple<ConnectionCase, int>> {};

TEST_P(ConnectionHabit, EveryPacketCountedOnceAndEveryRequestAnswered) {
    Options options = std::get<0>(GetParam()).options;
    options.strayCrlfEvery = std::get<1>(GetParam());
    const RunRecord run = RunAgainst(options, {});
    ExpectEveryPacketOnce(run);
    if (options.strayCrlfEvery > 0) {
        EXPECT_GT(run.log.strayCrlf, 0u) << "the habit was played";
    }
    if (options.cameraRequestWithDollar || options.cameraOptions) {
        EXPECT_GE(run.log.cameraRequests.size(), size_t(2 * (kRunSeconds - 3))) << "the habit was played";
    }
    if (options.unauthorizedFirst) {
        const auto describes = run.log.Of("DESCRIBE");
        ASSERT_FALSE(describes.empty()) << run.log.Text();
        EXPECT_EQ(describes.front().status, 401) << "the habit was played";
    }
}

const ConnectionCase kConnectionCases[] = {
    {"Plain", {}},
    {"Html401BeforeLogin", With([](Options& o) {
         o.unauthorizedFirst = true;
         o.login = CameraLogin::DigestMd5;
     })},
    {"CrLfAfterAnswers", With([](Options& o) { o.crlfAfterAnswers = true; })},
    {"CameraRequestWithDollar", With([](Options& o) { o.cameraRequestWithDollar = true; })},
    {"CameraOptions", With([](Options& o) { o.cameraOptions = true; })},
    {"LowerCaseHeaders", With([](Options& o) { o.lowerCaseHeaders = true; })},
    {"SplitAnswers", With([](Options& o) { o.splitAnswers = true; })},
    {"FrameWithPlayAnswer", With([](Options& o) { o.frameWithPlayAnswer = true; })},
};

INSTANTIATE_TEST_SUITE_P(Habits, ConnectionHabit,
                         testing::Combine(testing::ValuesIn(kConnectionCases), testing::Values(0, kStrayCrlfEvery)),
                         [](const testing::TestParamInfo<ConnectionHabit::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) > 0 ? "StrayCrLf" : "");
                         });

// ----------------------------------------------------------------------------------------------
// Logins the camera checks on every request after its first 401: DESCRIBE, SETUP, PLAY, each
// keep-alive and the TEARDOWN.

}  // namespace

void PrintTo(CameraLogin login, std::ostream* out) { *out << Name(login); }

namespace {

class CheckedLogin : public testing::TestWithParam<CameraLogin> {};

TEST_P(CheckedLogin, EveryRequestVerifiedUpToTheTeardown) {
    const CameraLogin login = GetParam();
    const RunRecord run = RunAgainst(With([login](Options& o) { o.login = login; }), {});
    ExpectEveryPacketOnce(run);
    SCOPED_TRACE(run.log.Text());
    int challenges = 0;
    int keepAlives = 0;
    bool checking = false;
    for (const auto& request : run.log.requests) {
        if (checking) {
            EXPECT_TRUE(request.authorization) << request.method << " CSeq " << request.cseq;
            EXPECT_TRUE(request.checked) << request.method << " CSeq " << request.cseq;
            EXPECT_EQ(request.refused, "") << request.method << " CSeq " << request.cseq;
        }
        if (request.status == 401) ++challenges;
        if (request.status == 401) checking = true;
        if (request.method == "GET_PARAMETER" || request.method == "OPTIONS") keepAlives += checking ? 1 : 0;
    }
    EXPECT_EQ(challenges, 1) << "one 401, the challenge of the first DESCRIBE";
    // About one every 1.6 s of the run; a few fewer for set-up and the end.
    EXPECT_GE(keepAlives, kRunSeconds / 2 - 1) << "keep-alives, each with its login";
    ASSERT_FALSE(run.log.requests.empty());
    EXPECT_TRUE(run.log.requests.back().checked && run.log.requests.back().refused.empty());
}

INSTANTIATE_TEST_SUITE_P(Logins, CheckedLogin,
                         testing::Values(CameraLogin::Basic, CameraLogin::DigestMd5, CameraLogin::DigestSha256,
                                         CameraLogin::DigestMd5Qop),
                         [](const testing::TestParamInfo<CameraLogin>& info) {
                             std::string name = Name(info.param);
                             std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                             return name;
                         });

// ----------------------------------------------------------------------------------------------
// Habits of the description and of the stream, with the frame monitor decoding every picture.

struct PictureCase {
    const char* name;
    Options options;
};

void PrintTo(const PictureCase& c, std::ostream* out) { *out << c.name; }

class PictureHabit : public testing::TestWithParam<PictureCase> {};

TEST_P(PictureHabit, EveryPictureCountedOnceAndDecoded) {
    const RunRecord run = RunAgainst(GetParam().options, {"-M"});
    ExpectEveryPacketOnce(run);
    SCOPED_TRACE(run.Evidence());
    EXPECT_EQ(run.Number("frames"), double(run.log.accessUnits)) << "pictures the camera sent whole";
    EXPECT_EQ(run.Number("broken_frames"), 0);
    EXPECT_EQ(run.Number("decode_errors"), 0);
    EXPECT_EQ(run.Number("width"), kPictureWidth);
    EXPECT_EQ(run.Number("height"), kPictureHeight);
    // The last picture may be on its way when the stop comes.
    EXPECT_NEAR(CountLines(run.output, kFrameLine), int(run.log.accessUnits), 1)
        << "one frame-monitor line per picture";
    if (GetParam().options.staleSsrc) {
        EXPECT_GT(run.log.stalePackets, run.log.packets / 6) << "the habit was played";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Habits, PictureHabit,
    testing::Values(PictureCase{"H265RtpmapH264Fmtp",
                                With([](Options& o) { o.description = Description::H265RtpmapH264Fmtp; })},
                    PictureCase{"VideoAfterAudioNoRtpmap",
                                With([](Options& o) { o.description = Description::VideoAfterAudioNoRtpmap; })},
                    PictureCase{"DescribeLengthPlusOne", With([](Options& o) { o.describeLengthPlusOne = true; })},
                    PictureCase{"StaleSsrc", With([](Options& o) { o.staleSsrc = true; })}),
    [](const testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

}  // namespace
