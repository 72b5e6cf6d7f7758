#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_map>

#include "analysis/FrozenPicture.h"
#include "app/StreamRecord.h"
#include "monitor/OutageTracker.h"

/// Writes the results of a run as JSON Lines for scripts: one "interval" object per stream
/// and interval while it runs, one "stream" object per stream when it ends. Every line is
/// flushed as it is written, so a reader following the file sees whole lines.
class JsonReport {
public:
    /// Version of the line layout; raised when a field changes meaning or goes away.
    static constexpr int kSchema = 1;

    /// `runStart` is the time the interval lines count from.
    JsonReport(FILE* out, const timespec& runStart);

    void WriteStream(const StreamRecord& record, const timespec& now);
    /// The counts since the last interval line of the same job (or since its start), the rates
    /// over that time from the stream's start (its first frame) on, and the totals so far.
    void WriteInterval(const StreamRecord& record, const timespec& now);

    /// One change of a stream in the long-running mode: it went down, or came up again after an
    /// outage. `realtimeOffset` turns the event's monotonic times into wall-clock times.
    void WriteEvent(const StreamRecord& record, const OutageEvent& event, const timespec& realtimeOffset);
    static std::string EventLine(const StreamRecord& record, const OutageEvent& event, const timespec& realtimeOffset);

    /// The picture of a stream froze ("state":"start") or changed again ("end").
    void WriteFrozen(const StreamRecord& record, const FrozenPicture::Event& event, const timespec& realtimeOffset);
    static std::string FrozenLine(const StreamRecord& record, const FrozenPicture::Event& event,
                                  const timespec& realtimeOffset);

    /// The camera's wall clock stepped by `sizeMs` (+ = ahead) at `atUnix`, as its sender reports
    /// showed it against its media clock.
    void WriteClockStep(const StreamRecord& record, double atUnix, double sizeMs);
    static std::string ClockStepLine(const StreamRecord& record, double atUnix, double sizeMs);

    /// The stream's objects as a string, without a line end (for tests and for WriteStream).
    static std::string StreamLine(const StreamRecord& record, const timespec& now);

private:
    struct Previous {
        StreamStatistics statistics;
        timespec time{};
    };
    void WriteLine(const std::string& line);

    FILE* out;
    timespec runStart;
    std::unordered_map<size_t, Previous> previous;  // by job
};
