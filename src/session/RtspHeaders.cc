/*
 * Files RTSP header lines into a map and reads the values of Transport and Session headers.
 * RtspReader::TakeLine passes each header line of a message to FileHeaderLine; the two value
 * parsers cut their text at semicolons and work on one trimmed piece at a time. The number readers
 * take text from the front of a view, check the range as they go and give nothing for malformed
 * text. No state is kept between calls.
 */
#include "session/RtspHeaders.h"

#include <arpa/inet.h>

#include "common/TextHelpers.h"

namespace {

constexpr int32_t kMaxPort = 65535;

// Past the end the result is empty, where substr alone would throw, so a bare "port" reads as a
// parameter without a value.
std::string_view After(std::string_view text, size_t count) { return count < text.size() ? text.substr(count) : ""; }

// A decimal port number after optional blanks; advances `text` past it.
bool ReadPort(std::string_view& text, int32_t& port) {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const size_t digits = pos;
    int32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        // Checked after every digit, so value is at most 65535 before the next multiplication and
        // cannot overflow however long the digits run.
        if (value > kMaxPort) return false;
        ++pos;
    }
    if (pos == digits) return false;
    port = value;
    // Only a successful read moves text and sets port; the caller then finds the separator in
    // front, as "-5001" after reading "5000-5001".
    text.remove_prefix(pos);
    return true;
}

// "%i-%i" of an RTP and RTCP port; both must be there.
std::optional<TransportParameters::PortPair> ReadPortPair(std::string_view text) {
    TransportParameters::PortPair pair{};
    if (!ReadPort(text, pair[0])) return std::nullopt;
    if (text.empty() || text.front() != '-') return std::nullopt;
    text.remove_prefix(1);
    if (!ReadPort(text, pair[1])) return std::nullopt;
    return pair;
}

// "N-M" or a lone "N" (then M = N + 1); channels are one octet.
std::optional<TransportParameters::PortPair> ReadChannelPair(std::string_view text) {
    constexpr int32_t kMaxChannel = 255;
    TransportParameters::PortPair pair{};
    if (!ReadPort(text, pair[0]) || pair[0] > kMaxChannel) return std::nullopt;
    // A lone 4 becomes 4-5; a lone 255 would need 256 and is refused below.
    pair[1] = pair[0] + 1;
    if (!text.empty() && text.front() == '-') {
        text.remove_prefix(1);
        if (!ReadPort(text, pair[1])) return std::nullopt;
    }
    if (pair[1] > kMaxChannel) return std::nullopt;
    return pair;
}

// Up to eight hexadecimal digits, optionally quoted; nothing for anything else.
std::optional<uint32_t> ReadHex32(std::string_view text) {
    if (!text.empty() && text.front() == '"') text.remove_prefix(1);
    if (!text.empty() && text.back() == '"') text.remove_suffix(1);
    if (text.empty() || text.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // Each digit fills four bits, so the eight allowed above fit the 32 exactly; "1A" gives 1,
        // then 26.
        value = (value << 4) | uint32_t(digit);
    }
    return value;
}

// A group address: 224.0.0.0/4 or ff00::/8, the IPv6 form with or without brackets. A host
// name is none: nothing here resolves names.
bool IsMulticastAddress(std::string_view address) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return false;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 28) == 0xE;
    in6_addr v6{};
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && v6.s6_addr[0] == 0xFF;
}

}  // namespace

bool FileHeaderLine(RtspHeaderMap& headers, std::string_view line) {
    if (line.size() > kMaxHeaderLineLength) return false;
    const size_t colon = line.find(':');
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = colon == std::string_view::npos ? "" : Trim(line.substr(colon + 1));
    // Looked up before the count cap is checked, so a name already filed can still take a new
    // value when the map is full.
    auto found = headers.find(name);
    if (found != headers.end()) {
        found->second = value;
        return true;
    }
    if (headers.size() >= kMaxHeaderCount) return false;
    headers.emplace(name, value);
    return true;
}

TransportParameters ParseTransport(std::string_view value) {
    TransportParameters result;
    if (value.empty()) return result;
    bool unicast = false;
    size_t start = 0;
    // A trailing semicolon leaves one last empty piece, which matches nothing; start then passes
    // the size and ends the loop.
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view piece = Trim(value.substr(start, end - start));
        if (piece == "multicast") {
            result.multicast = true;
        } else if (piece == "unicast") {
            unicast = true;
        } else if (piece.starts_with("port")) {
            // The count skips the name and its equals sign. A pair that cannot be read leaves an
            // earlier one standing.
            if (auto pair = ReadPortPair(After(piece, 5))) result.ports = pair;
        } else if (piece.starts_with("destination")) {
            result.destination = After(piece, 12);
        } else if (piece.starts_with("client_port")) {
            if (auto pair = ReadPortPair(After(piece, 12))) result.clientPorts = pair;
        } else if (piece.starts_with("server_port")) {
            if (auto pair = ReadPortPair(After(piece, 12))) result.ports = pair;
        } else if (piece.starts_with("interleaved=")) {
            result.interleaved = ReadChannelPair(After(piece, 12));
        } else if (piece.starts_with("ssrc=")) {
            result.ssrc = ReadHex32(After(piece, 5));
        }
        start = end + 1;
    }
    // Multicast is the default of a Transport header: VLC answers a multicast SETUP with
    // its group as destination and no word either way. An explicit "unicast" stands.
    if (!unicast && IsMulticastAddress(result.destination)) result.multicast = true;
    return result;
}

std::optional<uint32_t> ParseSessionTimeout(std::string_view value) {
    constexpr std::string_view kTimeout = "timeout=";
    // Begins at the first semicolon, so the session identifier before it is never taken for a
    // parameter.
    size_t start = value.find(';');
    while (start != std::string_view::npos) {
        size_t end = value.find(';', start + 1);
        const std::string_view piece =
            Trim(value.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
        if (piece.starts_with(kTimeout)) {
            uint32_t seconds = 0;
            size_t pos = kTimeout.size();
            if (pos == piece.size()) return std::nullopt;
            for (; pos < piece.size() && piece[pos] >= '0' && piece[pos] <= '9'; ++pos) {
                seconds = seconds * 10 + uint32_t(piece[pos] - '0');
                if (seconds > kMaxSessionTimeoutSeconds) return std::nullopt;
            }
            // Text after the digits voids the value: "60s" gives nothing, not 60. The first
            // timeout parameter decides, whatever follows it.
            if (pos != piece.size() || seconds == 0) return std::nullopt;
            return seconds;
        }
        start = end;
    }
    return std::nullopt;
}
