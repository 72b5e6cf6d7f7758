#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

/// Runs a program with its standard input on a pipe (or a pseudo-terminal) the test holds and
/// its standard output (and error) collected. Every wait is bounded; a child still running when
/// the object goes away is killed.
class ChildProcess {
public:
    /// Terminal: standard input on a pseudo-terminal. TerminalForAll: standard input, output
    /// and error all on it, as in a person's interactive run (the output then has CR LF line ends).
    enum class Input { Pipe, Terminal, TerminalForAll };

    explicit ChildProcess(std::vector<std::string> argv, const std::string& workingDirectory = "",
                          Input kind = Input::Pipe);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Waits up to `timeout` for the child to exit, collecting its output. Returns the exit
    /// status (128 + signal when killed by one), or -1 on time-out.
    int Wait(std::chrono::milliseconds timeout);
    void Signal(int signal);
    void WriteInput(const std::string& text);
    /// Output collected so far (reads what is available without blocking).
    const std::string& Output();
    /// Polls the output until it contains `text` or `timeout` passes.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    pid_t Pid() const { return pid; }

private:
    void Drain(int timeoutMs);

    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string collected;
    bool exited = false;
    int status = -1;
};
