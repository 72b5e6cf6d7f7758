/*
 * Counts every rejected frame but limits how often a line is printed, using the time of the last
 * printed line.
 */
#include "analysis/DecodeErrorLog.h"

#include "common/OutputLines.h"
#include "common/TimeHelpers.h"

namespace rtp_debug {

bool DecodeErrorLog::Count(FILE* out, uint64_t frameNumber, std::string_view url, const timespec& now) {
    errors += 1;
    // Errors at 0, 400 and 1000 ms print the first and third: a suppressed error does not extend
    // the quiet time.
    if (printed && DiffTimespec(lastPrinted, now).Milliseconds() < kQuietMs) return false;
    printed = true;
    lastPrinted = now;
    fprintf(out, "vidsonde: decode error in frame %llu of %.*s\n", static_cast<unsigned long long>(frameNumber),
            static_cast<int>(url.size()), url.data());
    FlushLines(out);
    return true;
}

}  // namespace rtp_debug
