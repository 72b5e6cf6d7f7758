#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "rtp/StreamStatistics.h"

/// The thresholds one stream misses, each as "--min-fps 30 (24.50 fps)"; empty when it passes
/// them all or none is set. Rates as the closing table computes them, up to `now` when the
/// statistics were never stopped. `maxGopSeconds` is the stream's longest key-frame interval
/// (< 0: no frame came).
std::vector<std::string> MissedThresholds(const Thresholds& thresholds, const StreamStatistics& statistics,
                                          const timespec& now, double maxGopSeconds = -1);
