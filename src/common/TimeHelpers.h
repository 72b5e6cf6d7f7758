#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

/// The difference of two time stamps; negative when the later one is earlier.
struct TimespecDiff {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;  // 0..999999999 after the borrow

    int64_t Milliseconds() const { return seconds * 1000 + nanoseconds / 1000000; }
    int64_t Microseconds() const { return seconds * 1000000 + nanoseconds / 1000; }
    double FractionalMilliseconds() const { return seconds * 1000.0 + nanoseconds / 1e6; }
};

TimespecDiff DiffTimespec(const timespec& earlier, const timespec& later);
/// later - earlier in whole microseconds, rounded down; negative when later is earlier.
int64_t MicrosecondsBetween(const timespec& earlier, const timespec& later);
/// A monotonic time as Unix seconds, given CLOCK_REALTIME minus CLOCK_MONOTONIC.
double UnixSeconds(const timespec& monotonic, const timespec& realtimeOffset);
/// later - earlier in seconds, to the nanosecond.
inline double SecondsBetween(const timespec& earlier, const timespec& later) {
    const TimespecDiff diff = DiffTimespec(earlier, later);
    return static_cast<double>(diff.seconds) + static_cast<double>(diff.nanoseconds) / 1e9;
}

/// Writes ts as local time "YYYY-mm-dd HH:MM:SS.mmm" into buffer. Returns 0, -1 when even the
/// date did not fit (or the time cannot be converted), -2 when the milliseconds were cut.
int FormatLocalTime(char* buffer, size_t size, const timespec& ts);

timespec MonotonicNow();
timespec RealtimeNow();

/// t moved on by `us` microseconds.
timespec AddMicroseconds(timespec t, uint64_t us);
/// A time stamp that is not negative in whole microseconds, and back.
uint64_t ToMicroseconds(const timespec& t);
timespec FromMicroseconds(uint64_t us);
/// The zero time stamp stands for "not set" (CLOCK_MONOTONIC never reads it).
bool IsZero(const timespec& t);
/// True when a is no later than b.
bool NotLater(const timespec& a, const timespec& b);
