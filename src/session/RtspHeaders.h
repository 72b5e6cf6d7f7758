#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/TextHelpers.h"

// Caps on what a camera's answers can make us hold.
inline constexpr size_t kMaxHeaderLineLength = 8192;  // longer lines are not filed
inline constexpr size_t kMaxHeaderCount = 128;        // distinct names kept; new names beyond are not filed
inline constexpr uint32_t kMaxSessionTimeoutSeconds = 86400;

/// Orders header names without regard to case: cameras write "cseq:", "CSeq:" and "CSEQ:".
struct HeaderNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            const char x = Lower(a[i]);
            const char y = Lower(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

/// Response header lines by name (any case); a later line of the same name replaces the value.
using RtspHeaderMap = std::map<std::string, std::string, HeaderNameLess>;

/// Files one header line as name and value, split at the first colon and trimmed of tab, line
/// feed, carriage return and space at both ends. The status line and the blank line that ends a
/// header block are filed like any other line (no colon: an empty value). False when a cap kept
/// the line out.
bool FileHeaderLine(RtspHeaderMap& headers, std::string_view line);

/// The parameters of a Transport header that a SETUP answer is checked against.
struct TransportParameters {
    using PortPair = std::array<int32_t, 2>;  // RTP, then RTCP

    /// The word "multicast", or a group address as destination without the word "unicast".
    bool multicast = false;
    std::string destination;
    std::optional<PortPair> ports;        // from "port" or "server_port"
    std::optional<PortPair> clientPorts;  // from "client_port"
    std::optional<PortPair> interleaved;  // from "interleaved": RTP channel, then RTCP channel
    std::optional<uint32_t> ssrc;         // from "ssrc" (hexadecimal)
};

/// Reads a Transport header value. A pair is present only when both numbers were read and lie
/// within 0..65535 (a lone interleaved channel N stands for N-(N+1)); blanks around pieces and
/// unknown or quoted parameters are ignored.
TransportParameters ParseTransport(std::string_view value);

/// The "timeout=N" parameter of a Session header value, in seconds; absent when the value has
/// none, or it is 0 or above kMaxSessionTimeoutSeconds.
std::optional<uint32_t> ParseSessionTimeout(std::string_view value);
