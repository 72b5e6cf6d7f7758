#include "analysis/TimestampAudit.h"

#include <algorithm>

#include "common/TimeHelpers.h"

namespace rtp_debug {

namespace {

double TicksToMs(int64_t ticks, uint32_t clockRate) { return double(ticks) * 1000.0 / clockRate; }

}  // namespace

void TimestampAudit::Add(uint32_t rtpTimestamp, uint32_t rate, const timespec& arrival, bool bPicture,
                         bool lossBefore) {
    if (!arrivalStarted) {
        arrivalStarted = true;
        arrivalFirst = arrival;
        arrivalLast = arrival;
    } else {
        ++arrivalIntervals;
        if (!NotLater(arrival, arrivalLast)) arrivalLast = arrival;
    }

    if (rate == 0) return;
    ++figures.frames;
    if (rate != clockRate) {
        // Another clock (a new source or codec): steps in the old ticks mean nothing in the new.
        CloseStretch();
        started = false;
        clockRate = rate;
        stepCount = 0;
        stepNext = 0;
    }
    if (!started) {
        ++figures.timelines;
        StartTimeline(rtpTimestamp);
        return;
    }

    // Serial difference: a step across the 32-bit wrap is as short as it looks.
    const int64_t ahead = static_cast<int32_t>(rtpTimestamp - highest);
    if (rtpTimestamp == previous || ahead == 0) {
        ++figures.zeroSteps;
        ++stretchFrames;
        previous = rtpTimestamp;
        return;
    }
    if (ahead < 0) {
        if (bPicture) {
            ++figures.outOfOrder;
            ++stretchFrames;
            previous = rtpTimestamp;
            return;
        }
        ++figures.backwardSteps;
        figures.worstBackwardMs = std::max(figures.worstBackwardMs, TicksToMs(-ahead, clockRate));
        // The camera's clock went back: its next frames step from here, not from the old highest.
        StartTimeline(rtpTimestamp);
        return;
    }

    const auto step = static_cast<uint32_t>(ahead);
    const bool jump = !lossBefore && double(step) > kJumpIntervals * NominalTicks();
    // A step over lost frames says nothing about the camera's cadence.
    if (!lossBefore) NoteStep(step);
    if (jump) {
        ++figures.forwardJumps;
        figures.worstForwardMs = std::max(figures.worstForwardMs, TicksToMs(step, clockRate));
        StartTimeline(rtpTimestamp);
        return;
    }
    ++figures.normalSteps;
    ++stretchFrames;
    openSpanTicks += step;
    highest = rtpTimestamp;
    previous = rtpTimestamp;
}

void TimestampAudit::Restart() {
    if (arrivalStarted) closedArrivalSeconds += SecondsBetween(arrivalFirst, arrivalLast);
    arrivalStarted = false;
    CloseStretch();
    started = false;
}

void TimestampAudit::SetDeclaredRate(double fps) {
    // NaN fails both comparisons.
    figures.declaredRate = fps > 0 && fps <= kMaxDeclaredRate ? fps : 0;
}

TimestampAudit::Figures TimestampAudit::Result() const {
    Figures result = figures;
    const double span = closedSpanSeconds + (clockRate == 0 ? 0 : double(openSpanTicks) / clockRate);
    result.timestampRate = span > 0 ? double(stretchFrames) / span : 0;
    const double arrivalSpan = closedArrivalSeconds + (arrivalStarted ? SecondsBetween(arrivalFirst, arrivalLast) : 0);
    result.arrivalRate = arrivalSpan > 0 ? double(arrivalIntervals) / arrivalSpan : 0;
    result.nominalIntervalMs = clockRate == 0 ? 0 : NominalTicks() * 1000.0 / clockRate;
    return result;
}

double TimestampAudit::NominalTicks() const {
    if (stepCount >= kMinStepsForMedian) {
        std::array<uint32_t, kSteps> sorted = steps;
        // The lower median: of two steps the shorter, so that one jump among them is not the norm.
        const auto middle = sorted.begin() + (stepCount - 1) / 2;
        std::nth_element(sorted.begin(), middle, sorted.begin() + stepCount);
        return *middle;
    }
    return clockRate / (figures.declaredRate > 0 ? figures.declaredRate : kDefaultRate);
}

void TimestampAudit::NoteStep(uint32_t ticks) {
    steps[stepNext] = ticks;
    stepNext = (stepNext + 1) % kSteps;
    stepCount = std::min(stepCount + 1, kSteps);
}

void TimestampAudit::CloseStretch() {
    if (clockRate != 0) closedSpanSeconds += double(openSpanTicks) / clockRate;
    openSpanTicks = 0;
}

void TimestampAudit::StartTimeline(uint32_t rtpTimestamp) {
    CloseStretch();
    started = true;
    highest = rtpTimestamp;
    previous = rtpTimestamp;
}

}  // namespace rtp_debug
