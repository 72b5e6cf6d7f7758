#include "rtp/ClockDrift.h"

namespace {
constexpr double kDefaultClockRate = 90000.0;
}  // namespace

ClockDrift::ClockDrift(uint32_t rate) : clockRate(rate == 0 ? kDefaultClockRate : double(rate)) {}

void ClockDrift::Add(const timespec& arrival, uint32_t timestamp) {
    if (count == 0) {
        origin = arrival;
        ticks = 0;
    } else {
        // Serial difference: the 32-bit wrap and a step back (B-frames) both come out right.
        ticks += static_cast<int32_t>(timestamp - lastTimestamp);
    }
    lastTimestamp = timestamp;
    const double x = double(arrival.tv_sec - origin.tv_sec) + double(arrival.tv_nsec - origin.tv_nsec) / 1e9;
    const double y = x - double(ticks) / clockRate;
    count += 1;
    samples += 1;
    lastX = x;
    const double dx = x - meanX;
    meanX += dx / double(count);
    meanY += (y - meanY) / double(count);
    sxx += dx * (x - meanX);
    sxy += dx * (y - meanY);
}

void ClockDrift::Restart() {
    closedSxx += sxx;
    closedSxy += sxy;
    closedSpan += Current();
    count = 0;
    lastX = meanX = meanY = sxx = sxy = 0;
}

bool ClockDrift::Known() const {
    return samples >= kMinSamples && SpanSeconds() >= kMinSpanSeconds && closedSxx + sxx > 0;
}

double ClockDrift::Ppm() const {
    const double total = closedSxx + sxx;
    return total > 0 ? (closedSxy + sxy) / total * 1e6 : 0.0;
}
