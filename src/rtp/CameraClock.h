#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

/// The camera's wall clock as its RTCP sender reports tell it (RFC 3550 6.4.1): how often the
/// reports come, how far the camera's clock is from ours, how fast it runs against our
/// monotonic clock, and when it jumped against its own media clock. Pure logic: the caller
/// passes the times, fed with the sender reports of the stream's source only.
///
/// Signs: offsetMs and a step's sizeMs are positive when the camera's wall clock is (or jumped)
/// ahead; driftPpm is positive when the camera's clock runs fast against ours.
///
/// The figures cover the whole run: reports, intervals, drift and steps go on across Restart
/// and NewTimeBase; only firstAfterSeconds belongs to the latest Restart.
class CameraClock {
public:
    /// Seconds from the NTP era (1900) to the Unix epoch (1970).
    static constexpr int64_t kNtpToUnixSeconds = 2'208'988'800;
    /// Two consecutive reports whose wall-clock and media-clock deltas differ by more than this
    /// are a step of the camera's wall clock (an NTP correction, a manual setting).
    static constexpr double kStepMs = 100.0;
    /// Steps kept with their time; further ones are only counted.
    static constexpr size_t kMaxSteps = 32;
    /// Fewer reports in the fit, or a shorter time, give no drift worth reporting.
    static constexpr uint64_t kMinDriftReports = 3;
    static constexpr double kMinDriftSpanSeconds = 10.0;
    /// Reports this many media-clock ticks apart or more cannot be compared: the 32-bit RTP time
    /// stamp may have wrapped in between (a quarter of its range, 3.3 hours at 90 kHz).
    static constexpr double kMaxComparedTicks = double(uint32_t(1) << 30);

    struct Step {
        timespec when{};      // our monotonic arrival of the report after the jump
        double wallWhen = 0;  // our wall clock at that arrival, Unix seconds
        double sizeMs = 0;    // the camera's wall clock against its media clock; + = forward
    };
    struct Figures {
        uint64_t reports = 0;
        /// From the latest Restart (the PLAY) to the first report after it; -1 none yet.
        double firstAfterSeconds = -1;
        /// Between consecutive reports of one time base; 0 before the second report.
        double meanIntervalSeconds = 0;
        double maxIntervalSeconds = 0;
        /// The camera's wall clock minus ours at the latest report's arrival (0 before any).
        /// The report's travel time is in it: the camera is at most this far ahead, or at least
        /// this far behind.
        double offsetMs = 0;
        /// Least squares of the camera's NTP time against our monotonic arrival, each time
        /// base and each stretch between steps a segment with its own offset, the slope fitted
        /// across all of them.
        bool driftKnown = false;
        double driftPpm = 0;
        uint64_t steps = 0;
        std::vector<Step> stepList;  // the first kMaxSteps
    };

    /// A new PLAY: `clockRate` of the RTP clock (0 means 90 kHz); `origin` (monotonic) is what
    /// the time to the first report counts from. The next report starts a new segment.
    void Restart(uint32_t clockRate, const timespec& origin);
    /// Another source took the stream over within the same PLAY: its clocks are a new time base.
    void NewTimeBase();
    /// One sender report of the source: its NTP and RTP times, our arrival on the monotonic
    /// clock and our wall clock (CLOCK_REALTIME) at that arrival.
    void OnSenderReport(uint64_t ntp, uint32_t rtpTimestamp, const timespec& arrival, const timespec& wallArrival);

    Figures Result() const;

private:
    void OpenSegment(uint64_t ntp, const timespec& arrival);
    void AddToSegment(uint64_t ntp, const timespec& arrival);
    void CloseSegment();

    double clockRate = 90000.0;
    timespec origin{};
    bool reportedSinceRestart = false;
    double firstAfterSeconds = -1;

    uint64_t reports = 0;
    double offsetMs = 0;
    // The previous report of the current time base, for intervals and steps.
    bool havePrevious = false;
    uint64_t previousNtp = 0;
    uint32_t previousRtp = 0;
    timespec previousArrival{};
    uint64_t intervals = 0;
    double intervalSum = 0;
    double intervalMax = 0;

    uint64_t steps = 0;
    std::vector<Step> stepList;

    // The drift fit: closed segments' co-moments, and the open one's running means (Welford)
    // with x the seconds since its first report and y the camera's NTP seconds since then minus x.
    uint64_t fitted = 0;
    double closedSxx = 0;
    double closedSxy = 0;
    double closedSpan = 0;
    uint64_t count = 0;
    uint64_t segmentNtp = 0;
    timespec segmentArrival{};
    double lastX = 0;
    double meanX = 0;
    double meanY = 0;
    double sxx = 0;
    double sxy = 0;
};
