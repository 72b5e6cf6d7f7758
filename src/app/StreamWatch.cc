/*
 * Follows one stream through frames, breaks and a regular poll, and turns them into outage events,
 * retry pacing and windowed figures. Frames, freezes and polls go to the tracker, and any event it
 * returns is queued until TakeEvents. A zero sessionStart means the session has not delivered yet:
 * the first frame sets it and OnBreak clears it.
 */
#include "app/StreamWatch.h"

#include <algorithm>

#include "common/TimeHelpers.h"
#include "monitor/FailureCause.h"

StreamWatch::StreamWatch(double downAfterSeconds, uint64_t retryMaxUs, const timespec& start)
    : tracker(downAfterSeconds, start), backoff(retryMaxUs) {}

void StreamWatch::OnFrame(const timespec& now, bool frozen) {
    if (!IsZero(lastFrame)) {
        // OnBreak leaves lastFrame alone, so an outage counts as a gap: frames at 10 s and 25 s
        // with a break between give 15 s.
        const int64_t gap = MicrosecondsBetween(lastFrame, now);
        if (gap > maxIntervalUs) maxIntervalUs = gap;
    }
    lastFrame = now;
    if (IsZero(sessionStart)) {
        sessionStart = now;
        // Delivering again: the next failure starts the backoff from its first step.
        backoff.Reset();
    }
    // A frozen frame has already updated the gap, the session start and the backoff; only the
    // tracker does not hear of it.
    if (frozen) return;
    if (auto event = tracker.OnFrame(now)) Queue(*event);
}

void StreamWatch::OnFrozen(const timespec& since, const timespec& now) {
    if (auto event = tracker.OnFrozen(since, now)) Queue(*event);
}

void StreamWatch::OnBreak(OutageCause cause, long status, const timespec& now, uint64_t packets, uint64_t frames) {
    ++reconnects[static_cast<size_t>(cause)];
    tracker.OnFailure(cause, status, now);
    // An attempt that fails before its first frame counts as a reconnect but has no age to record.
    if (!IsZero(sessionStart)) {
        breaks.Add(SecondsBetween(sessionStart, now));
        if (auto age = breaks.NewRepeat()) repeatedAge = age;
    }
    sessionStart = timespec{};
    packetsAtStart = packets;
    framesAtStart = frames;
}

OutageCause StreamWatch::SilenceCause(uint64_t packets, uint64_t frames, bool sourceLeft) const {
    // Totals below the baseline give 0 instead of wrapping; 500 packets against 480 at the start
    // give 20.
    return CauseOfSilence(packets - std::min(packets, packetsAtStart), frames - std::min(frames, framesAtStart),
                          sourceLeft);
}

std::optional<OutageEvent> StreamWatch::Poll(const timespec& now, uint64_t packets, uint64_t frames, bool sourceLeft) {
    // Eleven samples span ten intervals, so the window is 10 s only when polled once a second.
    frameSamples.emplace_back(now, frames);
    while (frameSamples.size() > kFpsWindowSeconds + 1) frameSamples.pop_front();
    auto event = tracker.Poll(now, SilenceCause(packets, frames, sourceLeft));
    if (event) Queue(*event);
    // The same event is also queued, so a caller using both this result and TakeEvents sees it
    // twice.
    return event;
}

void StreamWatch::Queue(const OutageEvent& event) {
    // Events are taken every second; a backlog means nobody takes them, and the last ones tell most.
    if (pending.size() >= kMaxPendingEvents) pending.erase(pending.begin());
    pending.push_back(event);
}

std::vector<OutageEvent> StreamWatch::TakeEvents() {
    std::vector<OutageEvent> taken;
    taken.swap(pending);
    return taken;
}

std::optional<double> StreamWatch::TakeRepeatedBreakAge() {
    auto age = repeatedAge;
    repeatedAge.reset();
    return age;
}

double StreamWatch::Fps() const {
    if (frameSamples.size() < 2) return 0;
    const auto& [firstTime, firstFrames] = frameSamples.front();
    const auto& [lastTime, lastFrames] = frameSamples.back();
    const double seconds = SecondsBetween(firstTime, lastTime);
    // 250 more frames over 10 s give 25; samples with no time between them give 0.
    return seconds > 0 ? static_cast<double>(lastFrames - firstFrames) / seconds : 0;
}

double StreamWatch::FrameIntervalMaxSeconds() const {
    return maxIntervalUs < 0 ? -1 : static_cast<double>(maxIntervalUs) / 1e6;
}

// lastFrame stays, so the next frame's gap may reach back before the reset.
void StreamWatch::ResetFrameInterval() { maxIntervalUs = -1; }

double StreamWatch::LastFrameAgeSeconds(const timespec& now) const {
    return IsZero(lastFrame) ? -1 : SecondsBetween(lastFrame, now);
}

double StreamWatch::SessionAgeSeconds(const timespec& now) const {
    return IsZero(sessionStart) ? -1 : SecondsBetween(sessionStart, now);
}

uint64_t StreamWatch::ReconnectCount() const {
    uint64_t total = 0;
    for (uint64_t count : reconnects) total += count;
    return total;
}
