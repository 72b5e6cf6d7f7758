/*
 * Compares one stream's measured figures with the limits the user set and returns a line of text
 * for each one missed. MissedThresholds takes loss and frame rate from ComputeFigures, jitter
 * straight from the statistics and the key-frame interval from its caller.
 */
#include "app/ThresholdCheck.h"

#include <cstdio>

#include "app/Report.h"

namespace {

std::string Reason(const char* option, double limit, const char* format, double value) {
    char buffer[128];
    // snprintf returns the length without the NUL, so the second write starts on that NUL:
    // "--min-fps 30 (" gives 14.
    const int used = std::snprintf(buffer, sizeof buffer, "--%s %g (", option, limit);
    std::snprintf(buffer + used, sizeof buffer - size_t(used), format, value);
    return std::string(buffer) + ")";
}

}  // namespace

std::vector<std::string> MissedThresholds(const Thresholds& thresholds, const StreamStatistics& statistics,
                                          const timespec& now, double maxGopSeconds) {
    std::vector<std::string> missed;
    const StreamFigures figures = ComputeFigures(statistics, now);
    if (thresholds.maxLossPercent && figures.lossPercent > *thresholds.maxLossPercent)
        missed.push_back(Reason("max-loss", *thresholds.maxLossPercent, "%.2f%% lost", figures.lossPercent));
    if (thresholds.minFps && figures.fps < *thresholds.minFps)
        missed.push_back(Reason("min-fps", *thresholds.minFps, "%.2f fps", figures.fps));
    if (thresholds.maxJitterMs && statistics.jitterMs > *thresholds.maxJitterMs)
        missed.push_back(Reason("max-jitter", *thresholds.maxJitterMs, "%.2f ms jitter", statistics.jitterMs));
    // The default of -1 exceeds no limit of zero or more.
    if (thresholds.maxGopSeconds && maxGopSeconds > *thresholds.maxGopSeconds)
        missed.push_back(Reason("max-gop", *thresholds.maxGopSeconds, "%.1f s between key frames", maxGopSeconds));
    return missed;
}
