#include "session/RtspHeaders.h"

namespace {

constexpr std::string_view kTrimmed = "\t\n\r ";
constexpr int32_t kMaxPort = 65535;

std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(kTrimmed);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kTrimmed);
    return text.substr(first, last - first + 1);
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view After(std::string_view text, size_t count) { return count < text.size() ? text.substr(count) : ""; }

// A decimal port number after optional blanks; advances `text` past it.
bool ReadPort(std::string_view& text, int32_t& port) {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const size_t digits = pos;
    int32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        if (value > kMaxPort) return false;
        ++pos;
    }
    if (pos == digits) return false;
    port = value;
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

}  // namespace

bool FileHeaderLine(RtspHeaderMap& headers, std::string_view line) {
    if (line.size() > kMaxHeaderLineLength) return false;
    const size_t colon = line.find(':');
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = colon == std::string_view::npos ? "" : Trim(line.substr(colon + 1));
    auto found = headers.find(std::string(name));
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
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        const std::string_view piece = value.substr(start, end - start);
        if (piece == "multicast") {
            result.multicast = true;
        } else if (StartsWith(piece, "port")) {
            if (auto pair = ReadPortPair(After(piece, 5))) result.ports = pair;
        } else if (StartsWith(piece, "destination")) {
            result.destination = After(piece, 12);
        } else if (StartsWith(piece, "client_port")) {
            if (auto pair = ReadPortPair(After(piece, 12))) result.clientPorts = pair;
        } else if (StartsWith(piece, "server_port")) {
            if (auto pair = ReadPortPair(After(piece, 12))) result.ports = pair;
        }
        start = end + 1;
    }
    return result;
}

std::optional<uint32_t> ParseSessionTimeout(std::string_view value) {
    constexpr std::string_view kTimeout = "timeout=";
    size_t start = value.find(';');
    while (start != std::string_view::npos) {
        size_t end = value.find(';', start + 1);
        const std::string_view piece = Trim(value.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
        if (StartsWith(piece, kTimeout)) {
            uint32_t seconds = 0;
            size_t pos = kTimeout.size();
            if (pos == piece.size()) return std::nullopt;
            for (; pos < piece.size() && piece[pos] >= '0' && piece[pos] <= '9'; ++pos) {
                seconds = seconds * 10 + uint32_t(piece[pos] - '0');
                if (seconds > kMaxSessionTimeoutSeconds) return std::nullopt;
            }
            if (pos != piece.size() || seconds == 0) return std::nullopt;
            return seconds;
        }
        start = end;
    }
    return std::nullopt;
}
