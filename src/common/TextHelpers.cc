/*
 * Trims, compares, splits and validates text, and builds URLs and address strings for devices.
 * Trim, TrimFront and SplitAtFirst return views into the caller's characters, so their results
 * must not outlive that text, while Split and the builders copy into strings of their own. The
 * functions keep no state between calls, so they may be called in any order.
 */
#include "common/TextHelpers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

std::string_view TrimFront(std::string_view text, std::string_view blanks) {
    const size_t first = text.find_first_not_of(blanks);
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
    text = TrimFront(text, blanks);
    const size_t last = text.find_last_not_of(blanks);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

size_t Utf8SequenceLength(std::string_view rest) {
    if (rest.empty()) return 0;
    // Plain char may be signed; without the cast a byte such as 0xC3 would compare as negative and
    // miss the ranges below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    // Bounds for the second byte only, narrowed by some leads: E0 80 AF is refused because 0x80
    // lies below 0xA0, and ED A0 80 because 0xA0 lies above 0x9F.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // ASCII bytes land here too, so a 0 does not by itself mean malformed text.
        return 0;
    }
    if (rest.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes no end for b and would read past a
    // shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string MakeString(const char* text) {
    // A null text is a caller's bug; an empty string would hide it.
    if (text == nullptr) throw std::logic_error("MakeString: null text");
    return std::string(text);
}

void Split(std::string_view text, std::vector<std::string>& pieces, char separator, size_t offset) {
    if (text.empty()) return;
    // substr throws for a start beyond the end; with the clamp, such an offset appends one empty
    // piece instead.
    std::string_view rest = text.substr(std::min(offset, text.size()));
    for (size_t at = rest.find(separator); at != std::string_view::npos; at = rest.find(separator)) {
        pieces.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
    }
    pieces.emplace_back(rest);
}

std::pair<std::string_view, std::string_view> SplitAtFirst(std::string_view text, char separator) {
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

std::string MakeDeviceUrl(std::string_view host, std::string_view path) {
    // "rtp:" has its colon at index 3, "http:" and "rtsp:" at index 4.
    if (path.size() > 4 && (path[3] == ':' || path[4] == ':')) return std::string(path);
    std::string url = "http://";
    url += host;
    url += path;
    return url;
}

std::string WithPort(std::string_view url, uint32_t port) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t hostStart = scheme + 3;
    // With no path, query or fragment the search gives npos, which min turns into the end of the
    // URL.
    const size_t authorityEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
    const std::string_view authority = url.substr(hostStart, authorityEnd - hostStart);
    // The host begins after any user:password@ and, for an IPv6 literal, its colons are inside [].
    const size_t at = authority.rfind('@');
    const size_t hostFrom = at == std::string_view::npos ? 0 : at + 1;
    const size_t bracket = authority.find(']', hostFrom);
    // For "u:p@cam:80" the search starts at 4, past the password's colon, and finds 7; for
    // "[::1]:554" it starts at the bracket, 4, and finds 5.
    const size_t colon = authority.find(':', bracket == std::string_view::npos ? hostFrom : bracket);
    const size_t hostEnd = hostStart + (colon == std::string_view::npos ? authority.size() : colon);
    std::string result(url.substr(0, hostEnd));
    result += ':';
    result += std::to_string(port);
    result += url.substr(authorityEnd);
    return result;
}

std::string FormatAddress(uint32_t address) {
    uint32_t host = ntohl(address);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", host >> 24, (host >> 16) & 0xff, (host >> 8) & 0xff, host & 0xff);
    return text;
}
