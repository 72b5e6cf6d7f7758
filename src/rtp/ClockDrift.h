#pragma once

#include <cstdint>
#include <ctime>

/// The camera's clock against ours: the least-squares slope of ADT (arrival time minus RTP
/// time) over a run, in parts per million. Positive: frames arrive later and later against
/// their time stamps, so the camera's clock runs slow. Each time base (a new sequence, a new
/// source, a jump of the timestamps by more than a second) is a segment with its own offset;
/// the slope is fitted across all of them.
class ClockDrift {
public:
    /// Fewer samples, or a shorter time, give no slope worth reporting.
    static constexpr uint64_t kMinSamples = 10;
    static constexpr double kMinSpanSeconds = 5.0;

    /// `clockRate` of the stream in Hz; 0 means 90 kHz.
    explicit ClockDrift(uint32_t clockRate);

    /// One sample: the arrival of the first packet of a frame with time stamp `timestamp`.
    void Add(const timespec& arrival, uint32_t timestamp);
    /// A new time base: later samples are a new segment.
    void Restart();

    bool Known() const;
    double Ppm() const;
    uint64_t Samples() const { return samples; }
    /// Seconds covered by the samples, segments added up.
    double SpanSeconds() const { return closedSpan + Current(); }

private:
    double Current() const { return count == 0 ? 0.0 : lastX; }

    double clockRate;
    uint64_t samples = 0;
    // Sums of the closed segments (co-moments about each segment's own means).
    double closedSxx = 0;
    double closedSxy = 0;
    double closedSpan = 0;
    // The open segment: Welford's running means and co-moments, x from its first sample.
    uint64_t count = 0;
    timespec origin{};
    uint32_t lastTimestamp = 0;
    int64_t ticks = 0;  // RTP time since the segment's first sample, unwrapped
    double lastX = 0;
    double lastY = 0;
    double meanX = 0;
    double meanY = 0;
    double sxx = 0;
    double sxy = 0;
};
