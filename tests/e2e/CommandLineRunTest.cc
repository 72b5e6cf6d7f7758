// Input the program cannot use ends the run at once with status 255 and a message naming the
// argument on standard error; nothing listens on the addresses given, so a run that tried to
// connect, or ran on, would show as output or as the time limit.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/SplitRun.h"

namespace {

using namespace std::chrono_literals;

struct RefusedRun {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

void PrintTo(const RefusedRun& c, std::ostream* out) { *out << c.name; }

class RefusedRunTest : public ::testing::TestWithParam<RefusedRun> {};

TEST_P(RefusedRunTest, EndsAtOnceWithStatus255AndTheArgumentNamed) {
    const RefusedRun& c = GetParam();
    const SplitRun run = RunVidsondeSplit(c.args, 10s);
    EXPECT_EQ(run.status, 255) << run.out << run.err;
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, RefusedRunTest,
    ::testing::Values(
        RefusedRun{"octet above 255",
                   {"-E", "5", "300.1.2.3"},
                   "'300.1.2.3' is not a valid IP address or -range specification\n"},
        RefusedRun{"short form above 255",
                   {"-E", "5", "127.0.0.1", "300"},
                   "'300' is not a valid IP address or -range specification\n"},
        RefusedRun{"range end above 255",
                   {"-E", "5", "127.0.0.1-256"},
                   "'127.0.0.1-256' is not a valid IP address or -range specification\n"},
        RefusedRun{"five numbers",
                   {"-E", "5", "127.0.0.1.5"},
                   "'127.0.0.1.5' is not a valid IP address or -range specification\n"},
        RefusedRun{"run time not a number", {"-E", "abc", "127.0.0.1"}, "Not a valid value for -E: abc\n"},
        RefusedRun{"frame count not a number", {"-E", "5", "-n", "x", "127.0.0.1"}, "Not a valid value for -n: x\n"},
        RefusedRun{"port not a number", {"-E", "5", "-x", "port", "127.0.0.1"}, "Not a valid value for -x: port\n"},
        RefusedRun{"bitrate not a number", {"-E", "5", "-t", "1k", "127.0.0.1"}, "Not a valid value for -t: 1k\n"}),
    [](const ::testing::TestParamInfo<RefusedRun>& info) {
        std::string name;
        for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
