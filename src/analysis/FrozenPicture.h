#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

/// Tells when a stream's picture stops changing while its frames keep coming: the same picture
/// hash (of each key frame's coded data, or of each decoded picture) for `frozenAfter` seconds
/// or more. A period runs from the first picture of the unchanged run to the first picture that
/// differs. Pure logic: the caller passes the time (CLOCK_MONOTONIC).
class FrozenPicture {
public:
    /// The picture froze (found `frozenAfter` after `since`) or changed again.
    struct Event {
        bool frozen = false;
        timespec at{};               // when it was found frozen, or the picture that changed
        timespec since{};            // the first picture of the unchanged run
        double durationSeconds = 0;  // at - since
    };

    explicit FrozenPicture(double frozenAfterSeconds);

    /// One picture with hash `hash` arrived at `now`.
    std::optional<Event> Add(uint64_t hash, const timespec& now);

    bool Frozen() const { return frozen; }
    /// Frozen periods so far, the current one included.
    uint64_t Periods() const { return periods; }
    /// Seconds frozen so far; the current period counts up to its latest picture.
    double FrozenSeconds() const;
    /// The longest period so far, the current one included.
    double LongestSeconds() const;
    /// The first picture of the current frozen period; only while frozen.
    timespec Since() const { return runStart; }

private:
    double CurrentSeconds() const;

    int64_t frozenAfterUs;
    bool running = false;
    bool frozen = false;
    uint64_t runHash = 0;
    timespec runStart{};
    timespec lastSeen{};
    uint64_t periods = 0;
    double finishedSeconds = 0;
    double longestFinished = 0;
};
