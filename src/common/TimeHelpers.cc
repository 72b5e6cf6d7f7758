/*
 * Does arithmetic on timespec values, reads the clocks and formats local time. DiffTimespec is the
 * base of the interval functions and fixes the sign convention they share: the nanoseconds stay
 * non-negative and the seconds carry the sign. Inputs are expected to have nanoseconds within one
 * second.
 */
#include "common/TimeHelpers.h"

#include <cstdio>

TimespecDiff DiffTimespec(const timespec& earlier, const timespec& later) {
    TimespecDiff diff{int64_t(later.tv_sec) - earlier.tv_sec, int64_t(later.tv_nsec) - earlier.tv_nsec};
    // From 1.3 s to 1.1 s the raw difference is 0 s and -200000000 ns; the borrow makes it -1 s
    // and 800000000 ns, which still adds up to -0.2 s.
    if (diff.nanoseconds < 0) {
        diff.seconds -= 1;
        diff.nanoseconds += 1000000000;
    }
    return diff;
}

int64_t MicrosecondsBetween(const timespec& earlier, const timespec& later) {
    return DiffTimespec(earlier, later).Microseconds();
}

int FormatLocalTime(char* buffer, size_t size, const timespec& ts) {
    tm local{};
    time_t seconds = ts.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) return -1;
    size_t length = buffer == nullptr ? 0 : strftime(buffer, size, "%Y-%m-%d %H:%M:%S", &local);
    // strftime returns 0 when the 19 characters and their NUL do not fit, so past this point at
    // least one byte is left.
    if (length == 0) return -1;
    size_t left = size - length;
    int wanted = snprintf(buffer + length, left, ".%03ld", long(ts.tv_nsec / 1000000));
    return wanted >= 0 && size_t(wanted) < left ? 0 : -2;
}

timespec MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec RealtimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

timespec AddMicroseconds(timespec t, uint64_t us) {
    t.tv_sec += static_cast<time_t>(us / 1'000'000);
    t.tv_nsec += static_cast<long>(us % 1'000'000) * 1000;
    // One carry is enough: both parts are below a second, so their sum is below two.
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1'000'000'000;
    }
    return t;
}

bool NotLater(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

uint64_t ToMicroseconds(const timespec& t) { return uint64_t(t.tv_sec) * 1'000'000 + uint64_t(t.tv_nsec) / 1000; }

timespec FromMicroseconds(uint64_t us) { return timespec{time_t(us / 1'000'000), long(us % 1'000'000) * 1000}; }

bool IsZero(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

double UnixSeconds(const timespec& monotonic, const timespec& realtimeOffset) {
    // The nanosecond sum may be negative or exceed a second; dividing it separately needs no
    // carry.
    return static_cast<double>(monotonic.tv_sec + realtimeOffset.tv_sec) +
           static_cast<double>(monotonic.tv_nsec + realtimeOffset.tv_nsec) / 1e9;
}
