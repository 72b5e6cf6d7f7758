/*
 * Starts a program with fork and execv, keeps the parent's ends of its input and output, and
 * gathers what it prints in one string. Drain does all the reading; Wait, Output and WaitForOutput
 * call it, so the string grows only while a test is inside one of them. Wait alone sets the exited
 * flag, after which neither Signal nor the destructor touches the pid again.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::string& workingDirectory, Input kind) {
    int in[2];
    int out[2];
    const bool terminalOutput = kind == Input::TerminalForAll;
    if (kind == Input::Terminal || terminalOutput) {
        // The test holds the terminal's master side; the child reads the other side.
        in[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (in[1] < 0 || grantpt(in[1]) != 0 || unlockpt(in[1]) != 0) throw std::runtime_error("pty failed");
        in[0] = open(ptsname(in[1]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (in[0] < 0) throw std::runtime_error("pty failed");
    } else if (pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The death signal covers only a parent that dies after this call; the getppid check that
        // follows catches one that died earlier.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // The descriptors dup2 makes do not carry close-on-exec, so these three survive execv
        // while the originals opened above close themselves.
        dup2(in[0], STDIN_FILENO);
        dup2(terminalOutput ? in[0] : out[1], STDOUT_FILENO);
        dup2(terminalOutput ? in[0] : out[1], STDERR_FILENO);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: while it held out[1], reading the pipe
    // would never report end of file.
    close(in[0]);
    close(out[1]);
    input = in[1];
    output = out[0];
    if (terminalOutput) {
        // The output is read from the terminal's master side; the pipe is not used.
        close(output);
        // A duplicate gives input and output separate descriptors, so the destructor can close
        // each one once.
        output = fcntl(input, F_DUPFD_CLOEXEC, 0);
        if (output < 0) throw std::runtime_error("dup failed");
    }
    fcntl(output, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    if (!exited && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (input >= 0) close(input);
    if (output >= 0) close(output);
}

void ChildProcess::Drain(int timeoutMs) {
    pollfd fd{output, POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) <= 0) return;
    char buffer[65536];
    // Bounds one call to 64 reads of 64 KiB, 4 MiB in all, so a child that prints without pause
    // cannot keep the caller from checking its deadline.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = read(output, buffer, sizeof buffer);
        if (n <= 0) return;
        collected.append(buffer, static_cast<size_t>(n));
    }
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited) {
        Drain(20);
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            exited = true;
            // An exit code is passed on as it is; death by SIGKILL (9) gives 128 + 9 = 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
    }
    // The child may have written between the last Drain and its exit; that text is still in the
    // pipe and is fetched here.
    Drain(0);
    return status;
}

void ChildProcess::Signal(int signal) {
    if (!exited) kill(pid, signal);
}

void ChildProcess::WriteInput(const std::string& text) {
    if (write(input, text.data(), text.size()) < 0) throw std::runtime_error("write to child failed");
}

const std::string& ChildProcess::Output() {
    Drain(0);
    return collected;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (collected.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Drain(50);
        // True only if an earlier Wait saw the child exit. One more search after the Drain then
        // settles the answer without using up the timeout.
        if (exited) return collected.find(text) != std::string::npos;
    }
    return true;
}
