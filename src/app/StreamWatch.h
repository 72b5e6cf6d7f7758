#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitor/BreakAges.h"
#include "monitor/OutageTracker.h"
#include "monitor/RetryBackoff.h"
#include "monitor/StreamSnapshot.h"

/// What the long-running mode keeps of one stream beyond its counters: whether it is up, its
/// outages and reconnections with their causes, the pace of its retries, and the figures that
/// only make sense over a window (fps over the last 10 s, the longest frame interval since the
/// last scrape). Network thread only.
class StreamWatch {
public:
    StreamWatch(double downAfterSeconds, uint64_t retryMaxUs, const timespec& start);

    /// A frame arrived at `now`; while the picture is `frozen` it does not count as the stream
    /// being up.
    void OnFrame(const timespec& now, bool frozen = false);
    /// The picture froze at `since`, found at `now`: the stream is down (cause frozen).
    void OnFrozen(const timespec& since, const timespec& now);
    /// The stream failed or fell silent and is being set up again. `packets` and `frames` are the
    /// stream's totals at that moment.
    void OnBreak(OutageCause cause, long status, const timespec& now, uint64_t packets, uint64_t frames);
    /// What a silence means, from the totals now against those at the last (re)start, and
    /// whether the camera said BYE for the stream's source since.
    OutageCause SilenceCause(uint64_t packets, uint64_t frames, bool sourceLeft) const;
    /// About once a second: the down event when the stream has just gone down, and the totals
    /// for the fps window.
    std::optional<OutageEvent> Poll(const timespec& now, uint64_t packets, uint64_t frames, bool sourceLeft);
    /// The up and down events not yet written out, oldest first.
    std::vector<OutageEvent> TakeEvents();
    /// The age of the break that made three or more at about the same age, once per such age.
    std::optional<double> TakeRepeatedBreakAge();

    double Fps() const;
    /// The longest gap between two frames since the last call to ResetFrameInterval; < 0 if none.
    double FrameIntervalMaxSeconds() const;
    void ResetFrameInterval();
    double LastFrameAgeSeconds(const timespec& now) const;
    /// How long the current session has been playing (since its first frame); < 0 when none.
    double SessionAgeSeconds(const timespec& now) const;

    const OutageTracker& Tracker() const { return tracker; }
    RetryBackoff& Backoff() { return backoff; }
    const BreakAges& Breaks() const { return breaks; }
    const std::array<uint64_t, kOutageCauseCount>& Reconnects() const { return reconnects; }
    uint64_t ReconnectCount() const;

    /// The target this stream came from (the address or URL) and its labels, sorted by name.
    std::string key;
    std::vector<std::pair<std::string, std::string>> labels;

private:
    static constexpr size_t kMaxPendingEvents = 16;
    static constexpr size_t kFpsWindowSeconds = 10;

    void Queue(const OutageEvent& event);

    OutageTracker tracker;
    RetryBackoff backoff;
    BreakAges breaks;
    std::array<uint64_t, kOutageCauseCount> reconnects{};
    std::vector<OutageEvent> pending;
    std::optional<double> repeatedAge;
    timespec sessionStart{};  // first frame of the current start; zero while not playing
    timespec lastFrame{};
    int64_t maxIntervalUs = -1;
    uint64_t packetsAtStart = 0;
    uint64_t framesAtStart = 0;
    std::deque<std::pair<timespec, uint64_t>> frameSamples;  // (time, frames) once a second
};
