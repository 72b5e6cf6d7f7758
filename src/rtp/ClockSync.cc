#include "rtp/ClockSync.h"

#include "common/TimeHelpers.h"

namespace {

constexpr uint32_t kDefaultClockKHz = 90;

bool Later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

ClockSync::ClockSync(uint32_t clockRate) : clockKHz(clockRate == 0 ? kDefaultClockKHz : clockRate / 1000) {}

void ClockSync::Reset() {
    count = 0;
    period = 0;
    senderFast = false;
    accumulator = 0;
}

bool ClockSync::WantsSample(uint32_t rtpTime) const {
    // A clock rate below 1 kHz gives no usable tick length: such a stream keeps arrival times.
    if (clockKHz == 0) return false;
    if (count == 0) return true;
    return Distance(rtpTime, samples[count - 1].rtpTime) / clockKHz > kSampleSpacingMs;
}

void ClockSync::AddSample(timespec time, uint32_t rtpTime) {
    if (count == kCapacity) {
        for (uint32_t i = 1; i < kCapacity; ++i) samples[i - 1] = samples[i];
        count = kCapacity - 1;
    }
    samples[count++] = Sample{time, rtpTime};
    if (count >= 2) EstimateDrift();
}

void ClockSync::EstimateDrift() {
    const Sample& oldest = samples[0];
    const Sample& newest = samples[count - 1];
    auto expected = static_cast<uint32_t>(DiffTimespec(oldest.time, newest.time).Milliseconds() * clockKHz);
    uint32_t actual = Distance(newest.rtpTime, oldest.rtpTime);
    senderFast = false;
    if (expected == actual) {
        period = 0;
    } else if (expected > actual) {
        period = actual / (expected - actual);
    } else {
        senderFast = true;
        period = actual / (actual - expected);
    }
}

timespec ClockSync::Advance(timespec from, uint32_t ticks) const {
    // 64 bits: a jump of more than 71.6 minutes of RTP time would wrap a 32-bit value back
    // to a plausible time and hide a stale single sample from the check against now.
    const uint64_t micros = uint64_t(ticks) * 1000 / clockKHz;
    return AddMicroseconds(from, micros);
}

timespec ClockSync::CaptureTime(uint32_t rtpTime, timespec now) {
    if (count == 0 || clockKHz == 0) return now;
    if (count == 1) {
        timespec t = Advance(samples[0].time, Distance(rtpTime, samples[0].rtpTime));
        if (Later(t, now)) {
            // The single sample is stale (the sender jumped ahead): start again from this frame.
            t = now;
            Reset();
            AddSample(now, rtpTime);
        }
        base = Sample{t, rtpTime};
        return t;
    }
    uint32_t ticks = Distance(rtpTime, base.rtpTime);
    accumulator += ticks;
    if (period != 0 && accumulator > period) {
        accumulator -= period;
        if (!senderFast) {
            ticks += 1;
        } else if (ticks > 0) {
            // A frame with the base's own time stamp (a further slice) cannot step back.
            ticks -= 1;
        }
    }
    timespec t = Advance(base.time, ticks);
    base = Sample{t, rtpTime};
    return t;
}
