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

    /// The long-running mode: from now on SIGHUP asks for the targets to be read again instead
    /// of ending the run; every other terminating signal still ends it. True when installed.
    bool ReloadOnHangUp();

    /// Set by the terminate handler; read by the main loop.
    static std::atomic<int> terminate;
    /// Set by SIGHUP after ReloadOnHangUp(); the main loop takes it back to 0 when it reloads.
    static std::atomic<int> reload;
    static_assert(std::atomic<int>::is_always_lock_free, "the flag is written from a signal handler");

    static void Terminate(int signal, siginfo_t* info, void* context);
    static void Reload(int signal, siginfo_t* info, void* context);
    static void Backtrace(int signal, siginfo_t* info, void* context);

private:
    bool installed = false;
};
