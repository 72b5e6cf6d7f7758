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
};
