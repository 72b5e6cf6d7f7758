#pragma once

#include <atomic>
#include <csignal>

/// Turns the ordinary ways of stopping a command-line program into an orderly shutdown, and
/// crashes into a short report in the system log before the process dies of the same signal.
/// One instance per process, installed before any thread exists, never destroyed.
class SignalHandler {
public:
    SignalHandler();
    /// True once every handler was installed.
    bool Installed() const { return installed; }

    /// Set by the terminate handler; read by the main loop.
    static std::atomic<int> terminate;
    static_assert(std::atomic<int>::is_always_lock_free, "the flag is written from a signal handler");

    static void Terminate(int signal, siginfo_t* info, void* context);
    static void Backtrace(int signal, siginfo_t* info, void* context);

private:
    bool installed = false;
};
