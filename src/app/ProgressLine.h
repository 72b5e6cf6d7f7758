#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

/// What the status line counts over all jobs at one moment.
struct ProgressCounts {
    size_t playing = 0;   // jobs whose stream delivered a frame since its last (re)start
    size_t total = 0;     // all jobs, finished ones included
    uint64_t frames = 0;  // frames received so far, all jobs together
    uint64_t lost = 0;    // packets lost so far
    uint64_t restarts = 0;
};

/// `playing 9/10  243 fps  lost 12  restarts 1  0:42/1:00`: the elapsed time, and after a slash
/// the length of the run when -E sets one (`runSeconds` > 0).
std::string FormatProgress(const ProgressCounts& counts, double framesPerSecond, int64_t elapsedSeconds,
                           int64_t runSeconds);

/// Decides when the terminal's status line is due and what it says. Pure logic: the caller
/// passes the time and the counts, and draws what it is given.
class ProgressLine {
public:
    /// Refreshes closer together than this are skipped (a timer firing early, a second caller).
    static constexpr int64_t kMinimumGapUs = 900000;

    /// `terminal`: whether standard error is a terminal; when it is not, no line is ever due.
    ProgressLine(bool terminal, const timespec& start, int64_t runSeconds);

    /// The line to draw at `now`, or nothing. The frame rate is over the time since the last
    /// line drawn (from the start for the first).
    std::optional<std::string> Update(const timespec& now, const ProgressCounts& counts);

private:
    bool terminal;
    timespec start;
    int64_t runSeconds;
    timespec last;
    uint64_t lastFrames = 0;
};
