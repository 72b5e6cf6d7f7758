#include "app/OpenFileLimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "session/Session.h"
#include "support/ChildProcess.h"

namespace {

JobRequest Request(StreamTransport transport, const char* file = "-") {
    JobRequest request;
    request.options.stream.transport = static_cast<int32_t>(transport);
    request.options.fileName = file;
    return request;
}

TEST(OpenFileLimitTest, CountsConnectionsUdpSocketsAndFiles) {
    EXPECT_EQ(DescriptorsNeeded({}), 32u);
    EXPECT_EQ(DescriptorsNeeded({Request(StreamTransport::RtspInterleaved)}), 34u);
    EXPECT_EQ(
        DescriptorsNeeded({Request(StreamTransport::UdpUnicast), Request(StreamTransport::HttpMultipart, "a.txt")}),
        32u + 4 + 2);
}

// Runs `body` in a child process, whose limits it may change; the child's exit status is 0 when
// every check held.
int InChild(bool (*body)()) {
    const pid_t child = fork();
    if (child == 0) _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenFileLimitTest, RaisesTheSoftLimitUpToTheHardOne) {
    EXPECT_EQ(InChild([] {
                  rlimit limit{64, 4096};
                  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
                  if (RaiseOpenFileLimit(1000, 300)) return false;
                  getrlimit(RLIMIT_NOFILE, &limit);
                  return limit.rlim_cur == 1000;
              }),
              0);
}

TEST(OpenFileLimitTest, SaysHowManyAreNeededAndAllowedWhenTheHardLimitIsTooLow) {
    EXPECT_EQ(InChild([] {
                  rlimit limit{40, 100};
                  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
                  const auto message = RaiseOpenFileLimit(150, 118);
                  return message && *message ==
                                        "118 streams need about 150 open files, but this process may open at most 100 "
                                        "(ulimit -n); give fewer hosts or raise the limit";
              }),
              0);
}

// The whole binary: the message comes before any camera is contacted (10.x is never reached).
TEST(OpenFileLimitTest, TheRunStopsBeforeContactingAnyCamera) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit (util-linux)";
    ChildProcess run({"/usr/bin/prlimit", "--nofile=40:40", VIDSONDE_BINARY, "10.1.1.1-50"});
    EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 255);
    EXPECT_EQ(run.Output(),
              "vidsonde: 50 streams need about 132 open files, but this process may open at most 40 (ulimit -n); "
              "give fewer hosts or raise the limit\n");
}

}  // namespace
