#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

/// Why a stream went down or had to connect again. Kept apart because "reachable but refusing"
/// and "gone" call for different people.
enum class OutageCause : int32_t {
    Unreachable,  // no route, connection refused, connect time-out, name not resolved
    Login,        // 401 or 403
    Refused,      // any other failing RTSP or HTTP status
    NoMedia,      // set up, but no packet came
    NoFrames,     // packets, but no complete frame
    Stalled,      // frames stopped and the watchdog fired
    Closed,       // the camera closed or reset the connection, or said BYE
    KeepAlive,    // a keep-alive request failed
    Frozen,       // frames come, but the picture has not changed for --frozen-after
};
inline constexpr size_t kOutageCauseCount = 9;

/// The word of a cause in metrics and JSON: "unreachable", "login", "refused", "no_media",
/// "no_frames", "stalled", "closed", "keepalive", "frozen".
const char* Name(OutageCause cause);

/// One stream's figures as the network thread last published them: everything a scrape, the
/// stream list and the status page read, so that none of them ever touches the live stream.
struct StreamSnapshot {
    std::string camera;  // the address (or host of a URL)
    std::string url;     // password masked
    /// The target's labels from the targets file, sorted by name; names are valid Prometheus
    /// label names (checked when the file is read).
    std::vector<std::pair<std::string, std::string>> labels;

    bool up = false;
    uint64_t packets = 0;
    uint64_t lostPackets = 0;
    uint64_t latePackets = 0;
    uint64_t duplicatePackets = 0;
    uint64_t frames = 0;
    uint64_t brokenFrames = 0;
    uint64_t keyFrames = 0;
    uint64_t bytes = 0;
    uint64_t decodeErrors = 0;
    uint64_t kernelDrops = 0;
    double jitterSeconds = 0;
    /// Longest time between two frames since the previous publication; < 0: no two frames.
    double frameIntervalMaxSeconds = -1;
    /// < 0 where the figure is not known yet (no frame, no session, no drift measured): such a
    /// series is left out of a scrape rather than given a made-up value.
    double lastFrameAgeSeconds = -1;
    double fps = 0;  // over the last 10 s
    double sessionAgeSeconds = -1;
    double downSecondsTotal = 0;
    double firstFrameSeconds = -1;
    bool clockDriftKnown = false;
    double clockDriftPpm = 0;
    // What the frames and the camera's sender reports tell.
    uint64_t timestampBackward = 0;
    uint64_t timestampJumps = 0;
    uint64_t timestampRepeats = 0;
    uint64_t outOfOrderFrames = 0;
    double keyFrameIntervalMaxSeconds = -1;
    uint64_t senderReports = 0;
    bool cameraClockKnown = false;
    double cameraClockOffsetSeconds = 0;
    bool cameraDriftKnown = false;
    double cameraDriftPpm = 0;
    uint64_t cameraClockSteps = 0;
    bool frozen = false;
    double frozenSecondsTotal = 0;
    std::array<uint64_t, kOutageCauseCount> reconnects{};  // by OutageCause
    std::array<uint64_t, kOutageCauseCount> outages{};     // by OutageCause

    /// The stream's JSON object as `/streams` serves it (the --json stream object with the
    /// monitor's fields), without a line end.
    std::string json;
};

/// Figures of the whole process.
struct ProcessSnapshot {
    uint64_t streams = 0;
    uint64_t outputLinesDropped = 0;
    std::string version;
    std::string revision;
};
