/*
 * Follows one stream from the times its caller passes in: Waiting until the first frame or outage,
 * then Up and Down in turn. Poll and OnFrozen open an outage and store it; OnFrame closes it and
 * makes the up event from the stored one. OnFailure just leaves a cause for a later Poll. There is
 * no lock, so calls must not overlap.
 */
#include "monitor/OutageTracker.h"

#include <algorithm>
#include <cmath>

#include "common/TimeHelpers.h"

namespace {

// A silence longer than a day before calling a stream down would be a mistake in the setting.
constexpr double kMaxDownAfterSeconds = 86'400;

double Seconds(int64_t us) { return double(us) / 1e6; }

/// later - earlier, never negative: a clock that seems to step back counts no time.
int64_t ElapsedUs(const timespec& earlier, const timespec& later) {
    return std::max<int64_t>(0, MicrosecondsBetween(earlier, later));
}

}  // namespace

// NaN is replaced first because clamp would let it through and llround has no defined result for
// it. 2.5 becomes 2500000 us; a negative setting becomes 0, with which the next Poll declares the
// stream down.
OutageTracker::OutageTracker(double downAfterSeconds, const timespec& start)
    : downAfterUs(std::llround(
          std::clamp(std::isnan(downAfterSeconds) ? 0.0 : downAfterSeconds, 0.0, kMaxDownAfterSeconds) * 1e6)),
      stateSince(start),
      lastFrame(start) {}

std::optional<OutageEvent> OutageTracker::OnFrame(const timespec& now) {
    const State before = state;
    lastFrame = now;
    failure.reset();
    if (before == State::Up) return std::nullopt;
    state = State::Up;
    stateSince = now;
    if (before == State::Waiting) return std::nullopt;

    // Counted from the outage's `since`, not from when it was declared: last frame at 100 s,
    // declared at 110 s, next frame at 130 s gives 30 s.
    const int64_t downUs = ElapsedUs(outage.since, now);
    finishedDownUs += downUs;
    OutageEvent up = outage;
    up.down = false;
    up.at = now;
    up.durationSeconds = Seconds(downUs);
    return up;
}

void OutageTracker::OnFailure(OutageCause cause, long status, const timespec& now) {
    // During an outage this changes nothing: the outage keeps the cause it was told with.
    failure = Failure{cause, status};
}

std::optional<OutageEvent> OutageTracker::Poll(const timespec& now, OutageCause silence) {
    if (state == State::Down) return std::nullopt;
    const int64_t silentUs = ElapsedUs(lastFrame, now);
    if (silentUs < downAfterUs) return std::nullopt;

    state = State::Down;
    stateSince = now;
    outage = OutageEvent{
        true, now, lastFrame, Seconds(silentUs), failure ? failure->cause : silence, failure ? failure->status : 0};
    // A cause outside the array is not counted, but its event is still returned.
    if (size_t(outage.cause) < outages.size()) ++outages[size_t(outage.cause)];
    return outage;
}

std::optional<OutageEvent> OutageTracker::OnFrozen(const timespec& since, const timespec& now) {
    if (state == State::Down) return std::nullopt;
    state = State::Down;
    stateSince = now;
    outage = OutageEvent{true, now, since, Seconds(ElapsedUs(since, now)), OutageCause::Frozen, 0};
    ++outages[size_t(OutageCause::Frozen)];
    return outage;
}

std::optional<OutageCause> OutageTracker::Cause() const {
    if (!Down()) return std::nullopt;
    return outage.cause;
}

// The silence before the declaration counts too, so with a 10 s threshold the figure jumps by at
// least 10 when Poll declares an outage.
double OutageTracker::DownSeconds(const timespec& now) const {
    const int64_t currentUs = Down() ? ElapsedUs(outage.since, now) : 0;
    return Seconds(finishedDownUs + currentUs);
}
