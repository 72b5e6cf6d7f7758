#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>

#include "monitor/StreamSnapshot.h"

/// A stream going down or coming back, told once each way.
struct OutageEvent {
    bool down = false;
    timespec at{};               // when it was found down, or the frame that brought it back
    timespec since{};            // the last frame before the outage, or the start when none came
    double durationSeconds = 0;  // at - since
    OutageCause cause = OutageCause::NoMedia;
    long status = 0;  // the RTSP or HTTP status of the failure that caused it; 0: none
};

/// One stream's up and down state. A stream is up from its first frame, and down once no frame
/// came for `downAfterSeconds` (or none since the start). Failures seen on the way (a failed
/// transfer, a watchdog) do not take it down by themselves: they only name the cause, since a
/// reconnect that works at once is no outage. Pure logic: the caller passes the time
/// (CLOCK_MONOTONIC).
class OutageTracker {
public:
    OutageTracker(double downAfterSeconds, const timespec& start);

    /// A frame arrived. When the stream was down, it is up again: returns the up event, whose
    /// duration runs from the last frame before the outage (or the start) to now.
    std::optional<OutageEvent> OnFrame(const timespec& now);
    /// A failure seen on the stream (a failed transfer, or a watchdog with its silence cause);
    /// the latest one before the stream goes down is the outage's cause. status: the RTSP/HTTP
    /// status, 0 = none. Failures during an outage change nothing.
    void OnFailure(OutageCause cause, long status, const timespec& now);
    /// Called about once a second: when no frame came for downAfter (or none since the start
    /// for downAfter), the stream goes down once: returns the down event (at = now, since = the
    /// last frame or the start). Its cause is the latest failure since the last frame, else
    /// `silence` (the caller's CauseOfSilence).
    std::optional<OutageEvent> Poll(const timespec& now, OutageCause silence);

    /// The picture froze at `since` and was found so at `now`: the stream is down at once, cause
    /// Frozen, since its frames show nothing new (the caller stops passing them to OnFrame until
    /// the picture changes). Returns the down event; nothing when already down.
    std::optional<OutageEvent> OnFrozen(const timespec& since, const timespec& now);

    /// False before the first frame and while down.
    bool Up() const { return state == State::Up; }
    /// Declared down, not merely waiting for the first frame.
    bool Down() const { return state == State::Down; }
    /// When it last went up or down; the start before either.
    timespec StateSince() const { return stateSince; }
    /// The cause of the current outage; nothing while not down.
    std::optional<OutageCause> Cause() const;
    /// The status of the current outage's failure; 0 while not down or when it had none.
    long Status() const { return Down() ? outage.status : 0; }
    /// Finished outages, each from its `since` to its up event, plus the current one up to now.
    double DownSeconds(const timespec& now) const;
    /// Outages declared, by cause.
    const std::array<uint64_t, kOutageCauseCount>& Outages() const { return outages; }

private:
    enum class State { Waiting, Up, Down };
    struct Failure {
        OutageCause cause = OutageCause::NoMedia;
        long status = 0;
    };

    int64_t downAfterUs;
    State state = State::Waiting;
    timespec stateSince;
    /// The last frame, or the start before the first: where silence is measured from.
    timespec lastFrame;
    /// The latest failure since the last frame (or the start).
    std::optional<Failure> failure;
    /// The current (or last) outage as its down event told it.
    OutageEvent outage;
    int64_t finishedDownUs = 0;
    std::array<uint64_t, kOutageCauseCount> outages{};
};
