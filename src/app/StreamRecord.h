#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/StreamRestart.h"
#include "rtp/SpsPictureSize.h"
#include "rtp/StreamStatistics.h"
#include "session/RtspRoundTrips.h"

/// One failed transfer of a job's session and what the error policy made of it.
struct SessionError {
    enum class Action { Retry, GaveUp, Stopped };
    int curlCode = 0;  // libcurl's result; 0 when the camera answered with a failing status
    long status = 0;   // the RTSP or HTTP status of the last answer; 0 = none
    Action action = Action::Retry;
};

const char* Name(SessionError::Action action);

/// What the long-running mode adds to a stream's record: whether it is up, since when and
/// why not, and the figures over its reconnections.
struct MonitorRecord {
    bool up = false;
    double sinceUnix = 0;             // when it last went up or down, wall clock
    std::string cause;                // of the current outage; empty when up
    long status = 0;                  // the RTSP or HTTP status behind the cause; 0 = none
    double fps = 0;                   // over the last 10 s
    uint64_t reconnects = 0;          // every cause
    double lastFrameAgeSeconds = -1;  // < 0: no frame yet
    uint64_t outages = 0;
    double downSeconds = 0;
    std::vector<double> breakAges;  // the age each session had when it broke, latest last
    std::vector<std::pair<std::string, std::string>> labels;
};

/// Parameter changes and clock steps a record names one by one; the counts go on beyond.
inline constexpr size_t kMaxDiagnosticDetails = 8;

/// What a stream's frames and its camera's sender reports tell beyond the counts: RTP time
/// stamps, key frames, the camera's clock and frozen pictures. Figures not known are < 0 (or
/// empty); times of day are Unix seconds.
struct DiagnosticsRecord {
    // RTP time stamps, frame to frame in arrival order.
    uint64_t normalSteps = 0;
    uint64_t zeroSteps = 0;      // the same time stamp as the frame before
    uint64_t backwardSteps = 0;  // behind the highest so far, not a B picture
    uint64_t forwardJumps = 0;   // more than 4 frame intervals ahead, no loss before
    uint64_t outOfOrder = 0;     // B pictures presented before frames that came earlier
    double worstBackwardMs = 0;
    double worstForwardMs = 0;
    double declaredFps = -1;   // what the camera says: a=framerate, else the SPS
    std::string declaredBy;    // "sdp" or "sps"; empty when nothing is declared
    double timestampFps = -1;  // measured from the time stamps
    double arrivalFps = -1;    // measured from arrival
    // Key frames.
    uint64_t frames = 0;
    uint64_t keyFrames = 0;
    double meanGopFrames = -1;
    double maxGopFrames = -1;
    double meanGopSeconds = -1;
    double maxGopSeconds = -1;  // the open interval at the end included
    struct ParameterChange {
        double atUnix = 0;
        PictureSize from, to;
        uint32_t profileFrom = 0, profileTo = 0;
    };
    uint64_t parameterChanges = 0;
    std::vector<ParameterChange> changes;  // the first few
    // The camera's clock, from its RTCP sender reports; `reportsExpected` for RTP over RTSP.
    bool reportsExpected = false;
    uint64_t senderReports = 0;
    double firstReportSeconds = -1;  // after the PLAY
    double meanReportIntervalSeconds = -1;
    std::optional<double> clockOffsetMs;   // camera wall clock minus ours, one-way delay included
    std::optional<double> reportDriftPpm;  // camera wall clock against ours; > 0: camera fast
    std::optional<double> rtpDriftPpm;     // RTP clock against arrival; > 0: camera fast
    struct ClockStep {
        double atUnix = 0;
        double sizeMs = 0;
    };
    uint64_t clockSteps = 0;
    std::vector<ClockStep> steps;  // the first few
    // Frozen pictures.
    uint64_t frozenPeriods = 0;
    double frozenSeconds = 0;
    double longestFrozenSeconds = 0;
};

/// Everything the results file tells about one stream, gathered from its job.
struct StreamRecord {
    size_t job = 0;  // position on the command line, counted from 0 over all shards
    std::string host;
    std::string url;  // password hidden
    std::string transport;
    std::string codec;  // empty until a frame told
    std::optional<PictureSize> picture;
    StreamStatistics statistics;
    uint32_t retries = 0;
    std::vector<SessionError> errors;
    std::vector<StreamRestart> restarts;
    RtspTimings rtsp;                      // DESCRIBE, SETUP and PLAY round trips of the last set-up
    std::optional<MonitorRecord> monitor;  // only in the long-running mode
    DiagnosticsRecord diagnostics;
};
