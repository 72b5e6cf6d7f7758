#pragma once

#include <cstdint>
#include <ctime>

/// A clock that moves only when told, so that every run of an input sees the same times.
class ManualClock {
public:
    timespec Now() const { return now; }
    void AdvanceMs(uint32_t ms) {
        const uint64_t nanos = uint64_t(now.tv_nsec) + uint64_t(ms % 1000) * 1000000;
        now.tv_sec += time_t(ms / 1000 + nanos / 1000000000);
        now.tv_nsec = long(nanos % 1000000000);
    }

private:
    // An arbitrary start well away from zero, which the parsers read as "no time".
    timespec now{100000, 0};
};
