#pragma once

#include <array>
#include <csignal>

/// The signals that end a run (delivered asynchronously, by a user or a pipe): the main thread
/// handles them; the network thread blocks them so that no handler ever runs there.
inline constexpr std::array<int, 7> kTerminationSignals = {SIGPIPE, SIGUSR1, SIGUSR2, SIGHUP, SIGQUIT, SIGINT, SIGTERM};
