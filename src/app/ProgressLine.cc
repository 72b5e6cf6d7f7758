#include "app/ProgressLine.h"

#include <cinttypes>
#include <cstdio>

#include "common/TimeHelpers.h"

namespace {

// m:ss, or h:mm:ss from an hour on.
std::string Clock(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
    return text;
}

}  // namespace

std::string FormatProgress(const ProgressCounts& counts, double framesPerSecond, int64_t elapsedSeconds,
                           int64_t runSeconds) {
    char text[160];
    std::snprintf(text, sizeof text, "playing %zu/%zu  %.0f fps  lost %" PRIu64 "  restarts %" PRIu64 "  ",
                  counts.playing, counts.total, framesPerSecond < 0 ? 0.0 : framesPerSecond, counts.lost,
                  counts.restarts);
    std::string line = text;
    // The end timer has fired once the time is up; the run is winding down, not running over.
    line += Clock(runSeconds > 0 && elapsedSeconds > runSeconds ? runSeconds : elapsedSeconds);
    if (runSeconds > 0) line += "/" + Clock(runSeconds);
    return line;
}

ProgressLine::ProgressLine(bool terminal, const timespec& start, int64_t runSeconds)
    : terminal(terminal), start(start), runSeconds(runSeconds), last(start) {}

std::optional<std::string> ProgressLine::Update(const timespec& now, const ProgressCounts& counts) {
    if (!terminal) return std::nullopt;
    const int64_t gapUs = MicrosecondsBetween(last, now);
    if (gapUs < kMinimumGapUs) return std::nullopt;
    // A job that goes away takes its frames out of the sum; the rate does not go below zero.
    const uint64_t frames = counts.frames > lastFrames ? counts.frames - lastFrames : 0;
    const double rate = static_cast<double>(frames) * 1e6 / static_cast<double>(gapUs);
    last = now;
    lastFrames = counts.frames;
    return FormatProgress(counts, rate, MicrosecondsBetween(start, now) / 1000000, runSeconds);
}
