#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "app/SignalHandler.h"

namespace {

// Runs `body` in a child process with its standard output on a pipe; returns the wait status
// and what the child printed.
template <class Body>
std::pair<int, std::string> InChild(Body body) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        body();
        _exit(99);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, text};
}

TEST(SignalHandler, TerminatingSignalsOnlySetTheFlag) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) {
        auto [status, output] = InChild([signal] {
            SignalHandler handler;
            raise(signal);
            raise(signal);  // a second one changes nothing
            _exit(handler.Installed() && SignalHandler::terminate.load() == 1 ? 0 : 1);
        });
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << signal;
    }
}

TEST(SignalHandler, CrashPrintsABacktraceAndDiesOfTheSameSignal) {
    auto [status, output] = InChild([] {
        SignalHandler handler;
        raise(SIGSEGV);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_FALSE(output.empty()) << "the symbolic frames go to standard output";
}

}  // namespace
