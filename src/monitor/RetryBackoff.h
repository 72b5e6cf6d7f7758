#pragma once

#include <algorithm>
#include <cstdint>

/// The wait before the next attempt of a stream that failed: 1 s, doubling with every failure in
/// a row up to 60 s, each scaled by a jitter in [0.9, 1.1) so that many cameras lost at once
/// (a switch restarting) do not all come back in the same second. Pure logic: the caller passes
/// the randomness.
class RetryBackoff {
public:
    static constexpr uint64_t kFirstDelayUs = 1'000'000;
    static constexpr uint64_t kMaxDelayUs = 60'000'000;

    /// `largestUs`: where the doubling stops (--retry-max); at least the first delay.
    explicit RetryBackoff(uint64_t largestUs = kMaxDelayUs) : largestUs(std::max(largestUs, kFirstDelayUs)) {}

    /// The delay before the next attempt, counting one more failure. `random` is in [0, 1);
    /// anything outside is taken as the nearest end of it, NaN as 0.
    uint64_t NextDelayUs(double random);
    /// The stream delivers frames again: the next failure waits the first delay.
    void Reset() { failures = 0; }
    /// Failures since the last Reset (the calls of NextDelayUs).
    uint32_t Failures() const { return failures; }

private:
    uint64_t largestUs;
    uint32_t failures = 0;
};
