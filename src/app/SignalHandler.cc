/*
 * Installs process-wide signal handling with two outcomes. Crash signals log a backtrace and are
 * then raised again, so the process still dies of them. Termination and hang-up signals only set
 * an atomic flag and let the interrupted code go on, leaving the main loop to notice it.
 */
#include "app/SignalHandler.h"

#include <execinfo.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "common/Signals.h"

std::atomic<int> SignalHandler::terminate{0};
std::atomic<int> SignalHandler::reload{0};

namespace {

constexpr int kBacktraceFrames = 10;

// Returns 0 on success and nonzero on failure, which the callers count or compare. The empty mask
// leaves other signals free to interrupt a running handler.
int Install(int signal, void (*handler)(int, siginfo_t*, void*), int extraFlags) {
    struct sigaction action {};
    if (sigemptyset(&action.sa_mask) != 0) return -1;
    action.sa_sigaction = handler;
    // No SA_RESTART: the main loop's one-second sleep should end at once on Ctrl-C.
    action.sa_flags = SA_SIGINFO | extraFlags;
    return sigaction(signal, &action, nullptr);
}

}  // namespace

SignalHandler::SignalHandler() {
    int failures = 0;
    // SA_RESETHAND restores the default action on entry, so a second crash inside Backtrace ends
    // the process instead of recursing.
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE})
        failures += Install(signal, &SignalHandler::Backtrace, SA_RESETHAND) != 0;
    for (int signal : kTerminationSignals) failures += Install(signal, &SignalHandler::Terminate, 0) != 0;
    if (failures > 0) syslog(LOG_CRIT, "Failed to install one or more signal handlers");
    installed = failures == 0;
}

// The last sigaction for a signal wins, so this replaces whatever SIGHUP did before.
bool SignalHandler::ReloadOnHangUp() { return Install(SIGHUP, &SignalHandler::Reload, 0) == 0; }

void SignalHandler::Reload(int, siginfo_t*, void*) {
    // No log line here: a reload tells its outcome from the main loop, outside the handler.
    reload.store(1);
}

void SignalHandler::Terminate(int signal, siginfo_t* info, void*) {
    syslog(LOG_INFO, "Got signal %i sent by process %lu. Terminating", signal,
           static_cast<unsigned long>(static_cast<long>(info ? info->si_pid : 0)));
    terminate.store(1);
}

void SignalHandler::Backtrace(int signal, siginfo_t* info, void*) {
    syslog(LOG_CRIT, "Thread %i: Got signal %i at address: 0x%lx\n", static_cast<int>(gettid()), signal,
           reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr));
    void* frames[kBacktraceFrames];
    int count = backtrace(frames, kBacktraceFrames);
    if (count <= 0) {
        syslog(LOG_CRIT, "Failed to make backtrace. Good luck anyway.");
    } else {
        // Written first because it needs no malloc: the trace gets out even when a damaged heap
        // makes backtrace_symbols fail.
        backtrace_symbols_fd(frames, count, STDOUT_FILENO);
        char** symbols = backtrace_symbols(frames, count);
        if (symbols == nullptr) {
            syslog(LOG_CRIT, "Out of memory in SignalHandler::Backtrace()");
        } else {
            for (int i = 0; i < count; ++i) syslog(LOG_INFO, "%i: %s\n", i, symbols[i]);
            // The strings live in the same block as the array, so one free releases them all.
            std::free(symbols);
        }
    }
    // The handler was installed with SA_RESETHAND: the default action ends the process now.
    raise(signal);
}
