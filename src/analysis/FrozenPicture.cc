/*
 * Follows runs of equal picture hashes and reports when a run has lasted long enough to count as
 * frozen, and again when it ends. Add does all the state changes; the totals combine finished
 * periods with the one still open.
 */
#include "analysis/FrozenPicture.h"

#include <algorithm>

#include "common/TimeHelpers.h"

FrozenPicture::FrozenPicture(double frozenAfterSeconds)
    : frozenAfterUs(static_cast<int64_t>(frozenAfterSeconds * 1e6)) {}

std::optional<FrozenPicture::Event> FrozenPicture::Add(uint64_t hash, const timespec& now) {
    if (!running || hash != runHash) {
        std::optional<Event> changed;
        if (frozen) {
            const double seconds = MicrosecondsBetween(runStart, now) / 1e6;
            finishedSeconds += seconds;
            longestFinished = std::max(longestFinished, seconds);
            frozen = false;
            changed = Event{false, now, runStart, seconds};
        }
        running = true;
        runHash = hash;
        runStart = lastSeen = now;
        return changed;
    }
    lastSeen = now;
    // With a threshold of 5 s, equal pictures at 0, 3 and 6 s give one event, at 6 s, lasting 6 s.
    if (frozen || MicrosecondsBetween(runStart, now) < frozenAfterUs) return std::nullopt;
    frozen = true;
    ++periods;
    return Event{true, now, runStart, MicrosecondsBetween(runStart, now) / 1e6};
}

double FrozenPicture::CurrentSeconds() const { return frozen ? MicrosecondsBetween(runStart, lastSeen) / 1e6 : 0.0; }

double FrozenPicture::FrozenSeconds() const { return finishedSeconds + CurrentSeconds(); }

double FrozenPicture::LongestSeconds() const { return std::max(longestFinished, CurrentSeconds()); }
