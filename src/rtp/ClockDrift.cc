#include "rtp/ClockDrift.h"

namespace {
constexpr double kDefaultClockRate = 90000.0;
/// Arrival against RTP time moving this far between two frames is no drift: the camera's
/// timestamps jumped (or the network held the stream back that long). It starts a new segment,
/// so that one jump does not pass for a clock thousands of ppm off.
constexpr double kMaxStepSeconds = 1.0;
}  // namespace

ClockDrift::ClockDrift(uint32_t rate) : clockRate(rate == 0 ? kDefaultClockRate : double(rate)) {}

void ClockDrift::Add(const timespec& arrival, uint32_t timestamp) {
    if (count != 0) {
        const double x = double(arrival.tv_sec - origin.tv_sec) + double(arrival.tv_nsec - origin.tv_nsec) / 1e9;
        const double y = x - double(ticks + static_cast<int32_t>(timestamp - lastTimestamp)) / clockRate;
        if (y - lastY > kMaxStepSeconds || lastY - y > kMaxStepSeconds) Restart();
    }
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
    lastY = y;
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
    lastX = lastY = meanX = meanY = sxx = sxy = 0;
}

bool ClockDrift::Known() const {
    return samples >= kMinSamples && SpanSeconds() >= kMinSpanSeconds && closedSxx + sxx > 0;
}

double ClockDrift::Ppm() const {
    const double total = closedSxx + sxx;
    return total > 0 ? (closedSxy + sxy) / total * 1e6 : 0.0;
}
