/*
 * Parses the first line of an RTSP message and looks up its headers. RtspReader offers a start
 * line to ParseStatusLine and then to ParseRequestLine with the same message; each writes to it
 * only after its checks pass, so a refused line leaves it unchanged. ParseDecimal serves the
 * status code, CSeq and the reader's Content-Length.
 */
#include "session/RtspMessage.h"

namespace {

bool IsMethodChar(char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; }

}  // namespace

std::optional<uint32_t> ParseDecimal(std::string_view text, size_t maxDigits) {
    // Nine digits give at most 999999999, which fits 32 bits; a larger maxDigits is refused
    // outright.
    if (text.empty() || text.size() > maxDigits || maxDigits > 9) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint32_t(c - '0');
    }
    return value;
}

// The view points into the map and lasts only until that header is replaced or removed.
std::string_view RtspMessage::Header(std::string_view name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string_view{} : std::string_view(found->second);
}

std::optional<uint32_t> RtspMessage::CSeq() const { return ParseDecimal(Header("CSeq"), 9); }

bool ParseStatusLine(std::string_view line, RtspMessage& message) {
    // "RTSP/1.0" SP 3DIGIT [SP reason]
    constexpr std::string_view kVersion = "RTSP/";
    if (line.substr(0, kVersion.size()) != kVersion) return false;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 4 > line.size()) return false;
    const auto status = ParseDecimal(line.substr(space + 1, 3), 3);
    // In "RTSP/1.0 200 OK" the first space is at 8, so position 12, if present, must be a space;
    // "2000" is refused.
    if (!status || *status < 100 || (space + 4 < line.size() && line[space + 4] != ' ')) return false;
    message.request = false;
    message.status = int(*status);
    message.reason = space + 5 <= line.size() ? std::string(line.substr(space + 5)) : std::string();
    return true;
}

bool ParseRequestLine(std::string_view line, RtspMessage& message) {
    const size_t first = line.find(' ');
    if (first == 0 || first == std::string_view::npos) return false;
    const size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || second == first + 1) return false;
    const std::string_view method = line.substr(0, first);
    for (char c : method)
        if (!IsMethodChar(c)) return false;
    if (line.substr(second + 1, 5) != "RTSP/") return false;
    message.request = true;
    message.method = std::string(method);
    message.uri = std::string(line.substr(first + 1, second - first - 1));
    return true;
}
