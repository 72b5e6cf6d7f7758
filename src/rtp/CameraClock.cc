#include "rtp/CameraClock.h"

#include <algorithm>
#include <cmath>

#include "common/TimeHelpers.h"

namespace {

constexpr double kDefaultClockRate = 90000.0;
constexpr double kNtpUnitsPerSecond = 4294967296.0;  // 2^32: the fraction word

// later - earlier of two NTP time stamps in seconds; a difference within 68 years is exact
// to the fraction's unit, the era wrap of 2036 included.
double NtpSecondsBetween(uint64_t earlier, uint64_t later) {
    return double(static_cast<int64_t>(later - earlier)) / kNtpUnitsPerSecond;
}

double UnixSeconds(const timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }

}  // namespace

void CameraClock::Restart(uint32_t rate, const timespec& playAt) {
    clockRate = rate == 0 ? kDefaultClockRate : double(rate);
    origin = playAt;
    reportedSinceRestart = false;
    firstAfterSeconds = -1;
    NewTimeBase();
}

void CameraClock::NewTimeBase() {
    havePrevious = false;
    CloseSegment();
}

void CameraClock::OnSenderReport(uint64_t ntp, uint32_t rtpTimestamp, const timespec& arrival,
                                 const timespec& wallArrival) {
    ++reports;
    if (!reportedSinceRestart) {
        reportedSinceRestart = true;
        if (!IsZero(origin)) firstAfterSeconds = std::max(0.0, SecondsBetween(origin, arrival));
    }
    // Whole seconds apart first, so that the fraction keeps its precision next to 1.8e9 s.
    const int64_t seconds = int64_t(ntp >> 32) - kNtpToUnixSeconds - int64_t(wallArrival.tv_sec);
    const double fraction = double(ntp & 0xFFFFFFFFu) / kNtpUnitsPerSecond - double(wallArrival.tv_nsec) / 1e9;
    offsetMs = (double(seconds) + fraction) * 1000.0;

    if (!havePrevious) {
        OpenSegment(ntp, arrival);
    } else {
        const double interval = SecondsBetween(previousArrival, arrival);
        intervals += 1;
        intervalSum += interval;
        intervalMax = std::max(intervalMax, interval);
        // Serial difference: the 32-bit wrap comes out right while the reports are less than
        // half the range apart; further apart the media clock tells nothing.
        const double ticks = double(static_cast<int32_t>(rtpTimestamp - previousRtp));
        const double wallMs = NtpSecondsBetween(previousNtp, ntp) * 1000.0;
        const double mediaMs = ticks / clockRate * 1000.0;
        if (std::fabs(interval * clockRate) >= kMaxComparedTicks) {
            CloseSegment();
            OpenSegment(ntp, arrival);
        } else if (std::fabs(wallMs - mediaMs) > kStepMs) {
            ++steps;
            if (stepList.size() < kMaxSteps)
                stepList.push_back(Step{arrival, UnixSeconds(wallArrival), wallMs - mediaMs});
            // One jump is no drift: the fit goes on from here with a new offset.
            CloseSegment();
            OpenSegment(ntp, arrival);
        } else {
            AddToSegment(ntp, arrival);
        }
    }
    havePrevious = true;
    previousNtp = ntp;
    previousRtp = rtpTimestamp;
    previousArrival = arrival;
}

void CameraClock::OpenSegment(uint64_t ntp, const timespec& arrival) {
    segmentNtp = ntp;
    segmentArrival = arrival;
    AddToSegment(ntp, arrival);
}

void CameraClock::AddToSegment(uint64_t ntp, const timespec& arrival) {
    const double x = SecondsBetween(segmentArrival, arrival);
    const double y = NtpSecondsBetween(segmentNtp, ntp) - x;
    count += 1;
    fitted += 1;
    lastX = x;
    const double dx = x - meanX;
    meanX += dx / double(count);
    meanY += (y - meanY) / double(count);
    sxx += dx * (x - meanX);
    sxy += dx * (y - meanY);
}

void CameraClock::CloseSegment() {
    closedSxx += sxx;
    closedSxy += sxy;
    closedSpan += lastX;
    count = 0;
    lastX = meanX = meanY = sxx = sxy = 0;
}

CameraClock::Figures CameraClock::Result() const {
    Figures figures;
    figures.reports = reports;
    figures.firstAfterSeconds = firstAfterSeconds;
    if (intervals > 0) {
        figures.meanIntervalSeconds = intervalSum / double(intervals);
        figures.maxIntervalSeconds = intervalMax;
    }
    figures.offsetMs = offsetMs;
    const double totalSxx = closedSxx + sxx;
    figures.driftKnown = fitted >= kMinDriftReports && closedSpan + lastX >= kMinDriftSpanSeconds && totalSxx > 0;
    if (figures.driftKnown) figures.driftPpm = (closedSxy + sxy) / totalSxx * 1e6;
    figures.steps = steps;
    figures.stepList = stepList;
    return figures;
}
