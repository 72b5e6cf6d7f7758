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
            _exit(handler.Installed() && SignalHandler::terminate.load() == 1 && SignalHandler::reload.load() == 0 ? 0
                                                                                                                   : 1);
        });
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << signal;
    }
}

// In the long-running mode a hang-up asks for the targets again and the run goes on; the other
// signals still end it. Without the mode a hang-up ends the run (the test above).
TEST(SignalHandler, HangUpReloadsInTheLongRunningMode) {
    auto [hangUp, unused] = InChild([] {
        SignalHandler handler;
        const bool installed = handler.ReloadOnHangUp();
        raise(SIGHUP);
        const bool reloadOnly = SignalHandler::reload.load() == 1 && SignalHandler::terminate.load() == 0;
        SignalHandler::reload.store(0);
        raise(SIGHUP);  // again after the main loop took the first
        const bool again = SignalHandler::reload.load() == 1 && SignalHandler::terminate.load() == 0;
        _exit(handler.Installed() && installed && reloadOnly && again ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(hangUp));
    EXPECT_EQ(WEXITSTATUS(hangUp), 0);

    for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) {
        auto [status, output] = InChild([signal] {
            SignalHandler handler;
            handler.ReloadOnHangUp();
            raise(signal);
            _exit(SignalHandler::terminate.load() == 1 && SignalHandler::reload.load() == 0 ? 0 : 1);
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
