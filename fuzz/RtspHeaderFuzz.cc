// Header lines of RTSP answers as libcurl hands them over, one call per line, and the
// Transport and Session values a SETUP answer is read for.
//
// Input: the text of answers; every line (up to and including its LF) is one header line.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FuzzInput.h"
#include "session/RtspHeaders.h"
#include "session/RtspRtpSession.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool IsPair(const TransportParameters::PortPair& pair, int32_t highest) {
    return pair[0] >= 0 && pair[0] <= highest && pair[1] >= 0 && pair[1] <= highest;
}

void ReadTransport(std::string_view value) {
    const TransportParameters transport = ParseTransport(value);
    if (transport.ports) Check(IsPair(*transport.ports, 65535));
    if (transport.clientPorts) Check(IsPair(*transport.clientPorts, 65535));
    if (transport.interleaved) Check(IsPair(*transport.interleaved, 255));
}

void ReadSession(std::string_view value) {
    const auto timeout = ParseSessionTimeout(value);
    if (timeout) Check(*timeout > 0 && *timeout <= kMaxSessionTimeoutSeconds);
    const uint32_t keepAlive = RtspRtpSession::KeepAliveIntervalMs(timeout);
    Check(keepAlive >= RtspRtpSession::kMinKeepAliveMs && keepAlive <= RtspRtpSession::kKeepAliveMs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    RtspHeaderMap headers;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size() - 1);
        const std::string_view line = text.substr(start, end - start + 1);
        const bool filed = FileHeaderLine(headers, line);
        if (line.size() > kMaxHeaderLineLength) Check(!filed);
        Check(headers.size() <= kMaxHeaderCount);
        // Every value is tried as either header, not only under its own name.
        const size_t colon = line.find(':');
        const std::string_view value = colon == std::string_view::npos ? line : line.substr(colon + 1);
        ReadTransport(value);
        ReadSession(value);
        start = end + 1;
    }
    if (const auto found = headers.find("Transport"); found != headers.end()) ReadTransport(found->second);
    if (const auto found = headers.find("Session"); found != headers.end()) ReadSession(found->second);
    return 0;
}
