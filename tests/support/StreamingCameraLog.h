#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// What a StreamingRtspCamera did and saw: the truth a test holds a client's counts against.
struct StreamingCameraLog {
    /// One request the camera received.
    struct Request {
        int connection = 0;  // counted from 1 in the order of accept
        std::string method, uri, cseq, session, userAgent;
        bool authorization = false;  // it carried an Authorization header
        bool checked = false;        // the camera checked its login (every request after the first 401)
        std::string refused;         // why the check failed; empty when it passed or was not made
        int status = 0;              // the camera's answer
    };
    /// One request the camera sent to the client, and the client's answer.
    struct CameraRequest {
        int connection = 0;
        std::string method;
        int cseq = 0;
        bool answered = false;  // an answer with this CSeq came back on the connection
        int status = 0;
    };

    std::vector<Request> requests;
    std::vector<CameraRequest> cameraRequests;
    // The stream after each PLAY, counted once its "$" frame was written whole.
    uint64_t packets = 0;
    uint64_t accessUnits = 0;  // packets with the marker bit: the pictures sent whole
    uint64_t keyFrames = 0;
    uint64_t firstPicturePackets = 0;  // packets of the first picture after the first PLAY
    std::optional<uint16_t> firstSequence, lastSequence;
    uint64_t stalePackets = 0;  // packets of the old session (another SSRC), not the stream
    uint64_t rtcpPackets = 0;
    uint64_t strayCrlf = 0;     // bare CR LF written between frames
    uint64_t clientFrames = 0;  // "$" frames from the client (its RTCP)
    int connections = 0;
    int plays = 0;
    int expiredSessions = 0;          // sessions ended for want of a keep-alive
    std::vector<std::string> events;  // one line per request, answer and notable happening

    /// The requests of one method, in arrival order.
    std::vector<Request> Of(const std::string& method) const;
    /// Camera requests no answer with their CSeq came back for.
    int Unanswered() const;
    /// Every field, and the event lines, for a failure message.
    std::string Text() const;
};
