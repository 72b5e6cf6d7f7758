#pragma once

#include <cstdint>
#include <ctime>

/// Round trips of the requests that set an RTSP stream up, in microseconds from the request
/// going out to its answer being done; -1 when not measured.
struct RtspTimings {
    int64_t describeUs = -1;
    int64_t setupUs = -1;
    int64_t playUs = -1;
};

/// Times the DESCRIBE, SETUP and PLAY of each set-up of a session. Requests are libcurl's
/// CURL_RTSPREQ_ values; times come in as arguments.
class RtspRoundTrips {
public:
    /// A new set-up begins: its figures start empty.
    void BeginSetUp() { current = RtspTimings{}; }
    void Sent(long request, const timespec& now);
    /// The transfer of `request` ended; `answered` when an answer came, whatever its status.
    void Done(long request, bool answered, const timespec& now);
    /// The last set-up that had its PLAY answered; before any did, the one under way.
    const RtspTimings& Last() const { return complete ? last : current; }

private:
    long pending = 0;  // the request in flight, CURL_RTSPREQ_NONE when none is timed
    timespec sentAt{};
    RtspTimings current;
    RtspTimings last;
    bool complete = false;
};
