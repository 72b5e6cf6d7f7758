#pragma once

#include <cstdint>
#include <ctime>

class Callback;

/// A network-thread timer with a microsecond delay, one-shot or repeating. Owned by the thread
/// that created it (NetworkThread::CreateTimer) and destroyed with it.
struct Timer {
    bool fired = false;
    bool armed = false;
    uint64_t intervalUs = 0;
    bool repeating = false;
    Callback* callback = nullptr;
    void* arg = nullptr;
    timespec expiry{};
    /// Bumped by every arm and cancel, so that a due timer cancelled or re-armed by an earlier
    /// callback of the same expiry pass is not called with stale state.
    uint64_t generation = 0;
};
