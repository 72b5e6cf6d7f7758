#pragma once

#include <pthread.h>

#include <array>
#include <csignal>

/// The signals that end a run (delivered asynchronously, by a user or a pipe): the main thread
/// handles them; the network thread blocks them so that no handler ever runs there.
inline constexpr std::array<int, 7> kTerminationSignals = {SIGPIPE, SIGUSR1, SIGUSR2, SIGHUP, SIGQUIT, SIGINT, SIGTERM};

/// Blocks the termination signals on the calling thread, so that a thread made now inherits
/// the block; returns the mask to restore afterwards.
inline sigset_t BlockTerminationSignals() {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (int signal : kTerminationSignals) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    return previous;
}
