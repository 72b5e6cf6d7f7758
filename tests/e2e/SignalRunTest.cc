// Signals end a run in order: the sessions are torn down (the camera says so) and the closing
// table is printed. A second signal during the shutdown changes nothing; a reader that goes away
// (SIGPIPE) ends the run too; many short runs leave nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Longer than kLatestEndAfterSignal, so a run that takes 8 s to end still passes the wait and
// fails on the timing check instead.
constexpr auto kWaitLimit = 20s;
// The 1.5 s shutdown grace plus a loaded machine.
constexpr auto kLatestEndAfterSignal = 6s;

// The tests pass just a port and an address, so this path and query are what vidsonde puts in the
// URL by itself.
const char* kRowPath = "/tarn-media/media.amp?audio=0&videocodec=h264";

// One camera for the whole file: its start-up is the slow part.
class SignalRun : public ::testing::Test {
protected:
    // googletest calls this once per test suite, so SignalRun and the parameterised SignalEndsRun
    // each get a camera, one after the other.
    static void SetUpTestSuite() { camera = std::make_unique<TestCam>(); }
    static void TearDownTestSuite() { camera.reset(); }
    static std::string Port() { return std::to_string(camera->rtspPort()); }
    // Its session counts run on from test to test, so a test reads them first and then waits for a
    // difference.
    static std::unique_ptr<TestCam> camera;
};
std::unique_ptr<TestCam> SignalRun::camera;

struct SignalCase {
    const char* name;
    int signal;
    bool again;  // a second signal once the shutdown is under way
};

// googletest finds this by argument-dependent lookup and shows the case's name instead of the
// struct's raw bytes.
void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class SignalEndsRun : public SignalRun, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalEndsRun, InOrderWithTheReport) {
    const SignalCase& c = GetParam();
    const int started = camera->SessionsStarted();
    const int ended = camera->SessionsEnded();
    ChildProcess run(VidsondeArgs({"-x", Port(), "127.0.0.1"}));
    ASSERT_TRUE(camera->WaitForSessions(started + 1, ended, 15s)) << run.Output();
    // Gives the stream time to pass the more than 5 frames that the table must show below.
    std::this_thread::sleep_for(1s);
    const auto signalled = Clock::now();
    run.Signal(c.signal);
    if (c.again) {
        // The second signal has to wait for this line: a standard signal sent while the same one
        // is still pending is merged with it, and the case would then test one signal only.
        ASSERT_TRUE(run.WaitForOutput("Commencing shutdown", 5s)) << run.Output();
        run.Signal(c.signal);
    }
    ASSERT_EQ(run.Wait(kWaitLimit), 0) << run.Output();
    EXPECT_LT(Clock::now() - signalled, kLatestEndAfterSignal);
    const std::string& out = run.Output();
    // Exactly one such line, also after two signals, shows that the second did not start another
    // shutdown.
    EXPECT_EQ(Count(out, "Commencing shutdown of all sessions...\n"), 1) << out;
    EXPECT_EQ(Count(WithoutPlayingLines(out), "vidsonde: "), 0) << out;
    const auto rows = ReportRows(out);
    ASSERT_EQ(rows.size(), 1u) << out;
    EXPECT_EQ(rows[0].url, "rtsp://127.0.0.1:" + Port() + kRowPath);
    EXPECT_GT(rows[0].frames, 5u) << out;
    EXPECT_TRUE(camera->WaitForSessions(started + 1, ended + 1, 5s)) << "no TEARDOWN\n" << camera->Output();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalEndsRun,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, false},
                                           SignalCase{"Terminate", SIGTERM, false}, SignalCase{"HangUp", SIGHUP, false},
                                           SignalCase{"InterruptTwice", SIGINT, true},
                                           SignalCase{"TerminateTwice", SIGTERM, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

// `vidsonde ... | head -1`: standard output is a pipe whose reader leaves after one line.
TEST_F(SignalRun, ReaderGoneEndsTheRun) {
    const int started = camera->SessionsStarted();
    const int ended = camera->SessionsEnded();
    int out[2];
    int err[2];
    // Close-on-exec matters for the read end: if the child kept its copy of out[0], the pipe would
    // still have a reader after the test closes its own, and the run would never see a broken
    // pipe. The dup2 copies below do not inherit the flag, so the child keeps just its three
    // standard streams.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    // With -M the run prints a line per frame, so it soon writes to the closed pipe. The argument
    // strings and argv are built before the fork, which leaves only plain system calls for the
    // child; argv points into args, so args must not change after this.
    std::vector<std::string> args = VidsondeArgs({"-x", Port(), "-M", "127.0.0.1"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child is killed if the test dies. A parent that died before this call would go
        // unnoticed, hence the comparison with the pid taken before the fork.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from
        // the test process.
        _exit(127);
    }
    // While the test held a write end, reading standard error below would never reach end of file.
    close(out[1]);
    close(err[1]);
    // What head -1 does: read up to the first line end, then go away.
    std::string first;
    const auto deadline = Clock::now() + 15s;
    while (first.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd entry{out[0], POLLIN, 0};
        // The 100 ms limit brings a silent run back to the deadline check instead of blocking in
        // read.
        if (poll(&entry, 1, 100) <= 0) continue;
        char c;
        if (read(out[0], &c, 1) != 1) break;
        first += c;
    }
    close(out[0]);
    const auto closed = Clock::now();
    int raw = 0;
    bool exited = false;
    while (!exited && Clock::now() < closed + kWaitLimit) {
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop can give up
        // after kWaitLimit; the child is then killed and reaped.
        exited = waitpid(pid, &raw, WNOHANG) == pid;
        if (!exited) std::this_thread::sleep_for(20ms);
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
    }
    std::string errors;
    char buffer[4096];
    // Read after the child is reaped, so the loop ends at end of file. Until then the pipe's
    // buffer must hold all the run writes there. The first assertion on the outcome comes after
    // this, once both pipes are closed.
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) errors.append(buffer, size_t(n));
    close(err[0]);
    ASSERT_TRUE(exited) << "still running " << std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit).count()
                        << " s after its reader left; standard error:\n"
                        << errors;
    EXPECT_EQ(first, "URL: rtsp://127.0.0.1:" + Port() + kRowPath + "\n");
    // A run left to SIGPIPE's default action would end by signal and fail here.
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    EXPECT_LT(Clock::now() - closed, 10s);
    EXPECT_EQ(Count(errors, "vidsonde: cannot write to standard output: Broken pipe\n"), 1) << errors;
    EXPECT_TRUE(camera->WaitForSessions(started + 1, ended + 1, 5s)) << "no TEARDOWN\n" << camera->Output();
}

// ---- nothing left behind -------------------------------------------------------------------

// Processes whose parent is this test and whose command is vidsonde.
int VidsondeChildren() {
    int count = 0;
    DIR* proc = opendir("/proc");
    // -1 rather than 0, so that an unreadable /proc fails the check for no children.
    if (proc == nullptr) return -1;
    while (dirent* entry = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string pid, comm, state;
        long parent = 0;
        // Entries that are not processes fail the extraction or the name check. A child that ended
        // but was not reaped still has its stat line and is counted.
        if (stat >> pid >> comm >> state >> parent && comm == "(vidsonde)" && parent == getpid()) ++count;
    }
    closedir(proc);
    return count;
}

// Established TCP connections to or from `port` on this host (IPv4).
int Connections(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Addresses are in hexadecimal, port after the colon: 0100007F:1F90 gives 0x1F90, port
        // 8080.
        const int localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        // State 01 is an established connection. One between two local sockets has a line for each
        // end and counts twice.
        if (state == "01" && (localPort == port || remotePort == port)) ++count;
    }
    return count;
}

// The total includes ".", ".." and the descriptor opendir itself uses, so only a comparison of two
// calls means anything.
int OpenDescriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
    return count;
}

TEST_F(SignalRun, TenStartsAndStopsLeaveNothingBehind) {
    constexpr int kRuns = 10;
    const int started = camera->SessionsStarted();
    const int ended = camera->SessionsEnded();
    // Taken with the camera already running, so its own descriptors are in both counts.
    const int descriptors = OpenDescriptors();
    for (int i = 0; i < kRuns; ++i) {
        ChildProcess run(VidsondeArgs({"-x", Port(), "127.0.0.1"}));
        // In the run with i = 3 this waits for started + 4 and ended + 3, so the earlier sessions
        // must have ended. The signal follows at once, possibly before any frame.
        ASSERT_TRUE(camera->WaitForSessions(started + i + 1, ended + i, 15s)) << i << "\n" << run.Output();
        run.Signal(i % 2 == 0 ? SIGINT : SIGTERM);
        const int status = run.Wait(kWaitLimit);
        // Stopped before its first frame, a run says so and ends with status 2.
        const bool noFrame = Count(run.Output(), ": no frame received\n") == 1;
        ASSERT_EQ(status, noFrame ? 2 : 0) << i << "\n" << run.Output();
        ASSERT_EQ(ReportRows(run.Output()).size(), 1u) << i << "\n" << run.Output();
    }
    EXPECT_TRUE(camera->WaitForSessions(started + kRuns, ended + kRuns, 5s)) << camera->Output();
    // The exact counts also rule out an extra session, such as one from a reconnect.
    EXPECT_EQ(camera->SessionsStarted(), started + kRuns);
    EXPECT_EQ(camera->SessionsEnded(), ended + kRuns);
    EXPECT_EQ(VidsondeChildren(), 0);
    // Polled, since the camera's end of a connection may close a little after the run has exited.
    EXPECT_TRUE(WaitFor([&] { return Connections(camera->rtspPort()) == 0; }, 5s))
        << Connections(camera->rtspPort()) << " connections to the camera still open";
    // Each ChildProcess has gone out of scope, so a descriptor kept from any of the ten runs would
    // show here.
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
