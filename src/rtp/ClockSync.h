#pragma once

#include <array>
#include <cstdint>
#include <ctime>

/// Maps RTP time stamps of one stream onto the local monotonic clock, from a few (arrival
/// time, RTP time) samples taken at least a minute of RTP time apart, with a slow correction
/// for the drift between the sender's clock and ours.
class ClockSync {
public:
    static constexpr uint32_t kCapacity = 5;
    /// RTP time, in milliseconds, that must pass before a further sample is taken.
    static constexpr uint32_t kSampleSpacingMs = 60000;

    struct Sample {
        timespec time{};
        uint32_t rtpTime = 0;
    };

    /// `clockRate` in Hz from the session description; 0 means none was given (90 kHz).
    explicit ClockSync(uint32_t clockRate);

    /// Forgets every sample and the drift estimate.
    void Reset();
    /// True when a packet with time stamp `rtpTime` should be taken as a new sample.
    bool WantsSample(uint32_t rtpTime) const;
    void AddSample(timespec time, uint32_t rtpTime);
    /// The capture time of a frame with time stamp `rtpTime`, given the current local time.
    timespec CaptureTime(uint32_t rtpTime, timespec now);

    /// Distance of two RTP time stamps: t - ref going forward, ref - t - 1 going back.
    static uint32_t Distance(uint32_t t, uint32_t ref) { return t >= ref ? t - ref : ref - t - 1; }

    uint32_t ClockKHz() const { return clockKHz; }
    uint32_t Count() const { return count; }
    const Sample& SampleAt(uint32_t index) const { return samples[index]; }
    uint32_t Period() const { return period; }
    bool SenderFast() const { return senderFast; }
    uint32_t Accumulator() const { return accumulator; }
    const Sample& Base() const { return base; }

private:
    timespec Advance(timespec from, uint32_t ticks) const;
    void EstimateDrift();

    uint32_t clockKHz;
    std::array<Sample, kCapacity> samples{};
    uint32_t count = 0;
    uint32_t period = 0;
    bool senderFast = false;
    uint32_t accumulator = 0;
    Sample base;
};
