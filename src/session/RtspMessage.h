#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/RtspHeaders.h"

/// One RTSP message read off a connection: an answer (status line) or a request of the camera.
struct RtspMessage {
    bool request = false;
    int status = 0;      // answers only
    std::string reason;  // answers only
    std::string method;  // requests only
    std::string uri;     // requests only
    RtspHeaderMap headers;
    std::string body;
    /// Every WWW-Authenticate value, in order: a camera may offer several schemes.
    std::vector<std::string> challenges;
    /// The body announced more than the reader keeps; what is in `body` is not all of it.
    bool bodyCut = false;

    /// The value of a header, names compared without regard to case; empty when absent.
    std::string_view Header(std::string_view name) const;
    /// The CSeq header as a number; nothing when absent or not a number.
    std::optional<uint32_t> CSeq() const;
};

/// Up to `maxDigits` (at most 9) decimal digits and nothing else; nothing for any other text.
std::optional<uint32_t> ParseDecimal(std::string_view text, size_t maxDigits);

/// Parses "RTSP/1.0 200 OK" into status and reason; false for anything else.
bool ParseStatusLine(std::string_view line, RtspMessage& message);
/// Parses "METHOD URI RTSP/1.0" into method and URI; false for anything else.
bool ParseRequestLine(std::string_view line, RtspMessage& message);
