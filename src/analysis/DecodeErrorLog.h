#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace rtp_debug {

/// Counts the frames of one stream that its decoder rejected and tells the user, in one short
/// line of our own, at most once a second: a broken stream must not flood the frame lines.
class DecodeErrorLog {
public:
    static constexpr int64_t kQuietMs = 1000;

    /// Counts one rejected frame, number `frameNumber` of the stream at `url`, at `now`
    /// (monotonic). Prints its line to `out` unless a line went out less than kQuietMs before;
    /// true when it printed.
    bool Count(FILE* out, uint64_t frameNumber, std::string_view url, const timespec& now);

    uint64_t Errors() const { return errors; }

private:
    uint64_t errors = 0;
    bool printed = false;
    timespec lastPrinted{};
};

}  // namespace rtp_debug
