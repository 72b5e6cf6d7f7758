#include "app/Report.h"

#include <algorithm>
#include <string>

#include "common/TimeHelpers.h"

namespace {

const std::string kRule(55, '=');

// Widths of the Pct and FPS columns, the percent sign included.
constexpr int kPercentWidth = 7;
constexpr int kRateWidth = 5;

void PrintCounts(FILE* out, uint64_t good, uint64_t bad) {
    const uint64_t total = good + bad;
    // Nothing arrived: a share of nothing is no figure, and 0.00% would read as a perfect stream.
    if (total == 0) {
        std::fprintf(out, "%*lu %*lu %*s ", 8, 0ul, 8, 0ul, kPercentWidth, "-");
        return;
    }
    // The quotient in single precision, scaled in double, as the table has always shown it.
    const float quotient = static_cast<float>(bad) / static_cast<float>(std::max<uint64_t>(total, 1));
    const double percentage = static_cast<double>(quotient) * 100;
    std::fprintf(out, "%*lu %*lu %*.2f%% ", 8, static_cast<unsigned long>(total), 8, static_cast<unsigned long>(bad), 6,
                 percentage);
}

}  // namespace

void PrintReportHeader(FILE* out) {
    std::fprintf(out, "%-*s %-*s %-*s %-*s %-*s %-*s %-*s %s\n", 8, "Packets", 8, "Dropped", 7, "Pct", 8, "Frames", 8,
                 "Dropped", 7, "Pct", 5, "FPS", "Url");
    const char* rule = kRule.c_str();
    std::fprintf(out, "%*.*s %*.*s %*.*s %*.*s %*.*s %*.*s %*.*s %15.15s\n", 8, 8, rule, 8, 8, rule, 7, 7, rule, 8, 8,
                 rule, 8, 8, rule, 7, 7, rule, 5, 5, rule, rule);
}

StreamFigures ComputeFigures(const StreamStatistics& statistics, const timespec& now) {
    StreamFigures figures;
    const timespec end = statistics.stop.tv_sec != 0 ? statistics.stop : now;
    // Whole milliseconds, as the table has always counted them.
    const uint32_t elapsedMs = static_cast<uint32_t>(DiffTimespec(statistics.start, end).Milliseconds());
    figures.elapsedSeconds = elapsedMs / 1000.0;
    // No time has passed: no rate can be given, and 0.00 reads better than inf or nan.
    if (elapsedMs != 0) {
        // Only what came after the start: the frame that marks it is the first of the intervals.
        const uint64_t frames = statistics.frames - std::min(statistics.frames, statistics.framesBeforeStart);
        const uint64_t bytes = statistics.bytes - std::min(statistics.bytes, statistics.bytesBeforeStart);
        figures.fps = frames / figures.elapsedSeconds;
        figures.bitrateKbps = bytes * 8.0 / figures.elapsedSeconds / 1000.0;
    }
    const uint64_t expected = statistics.packets + statistics.lostPackets;
    if (expected != 0) figures.lossPercent = 100.0 * static_cast<double>(statistics.lostPackets) / expected;
    return figures;
}

void PrintReportRow(FILE* out, const StreamStatistics& statistics, std::string_view url, const timespec& now) {
    PrintCounts(out, statistics.packets, statistics.lostPackets);
    PrintCounts(out, statistics.frames, statistics.brokenFrames);
    if (statistics.frames + statistics.brokenFrames == 0) {
        std::fprintf(out, "%*s %.*s\n", kRateWidth, "-", static_cast<int>(url.size()), url.data());
        return;
    }
    const double fps = ComputeFigures(statistics, now).fps;
    std::fprintf(out, "%*.2f %.*s\n", kRateWidth, fps, static_cast<int>(url.size()), url.data());
}
