/*
 * Builds the URL sent to the camera and the one shown to the user from the same virtual pieces.
 * Subclasses override AppendPath and IsCompleteUrl, which must agree: a complete URL gets no
 * scheme or host in front.
 */
#include "camera/StreamSpecification.h"

#include <arpa/inet.h>

#include "common/TextHelpers.h"

void StreamSpecification::AppendPath(std::string& url) const {
    uint32_t address = ntohl(multicastAddress);
    url += "rtp://";
    url += std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xff) + '.' +
           std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
    url += ':';
    url += std::to_string(multicastPort);
}

void StreamSpecification::AppendScheme(std::string& url) const {
    switch (static_cast<StreamTransport>(transport)) {
    case StreamTransport::HttpMultipart:
    case StreamTransport::HttpCommands: url += "http://"; break;
    case StreamTransport::PlainRtpMulticast: url += "rtp://"; break;
    default: url += "rtsp://"; break;
    }
}

bool StreamSpecification::IsCompleteUrl() const { return true; }

std::string StreamSpecification::MakeUrl(std::string_view host) const {
    std::string url;
    if (!IsCompleteUrl()) {
        AppendScheme(url);
        url += host;
    }
    AppendPath(url);
    return url;
}

std::string StreamSpecification::DisplayUrl(std::string_view host, uint32_t rtspPort) const {
    // An HTTP session never takes the RTSP port; an RTSP one connects to it whatever port its
    // URL names.
    const auto kind = static_cast<StreamTransport>(transport);
    const bool http = kind == StreamTransport::HttpMultipart || kind == StreamTransport::HttpCommands;
    const bool otherPort = !http && rtspPort != kDefaultRtspPort;
    std::string url;
    if (!IsCompleteUrl()) {
        url = "rtsp://";
        url += host;
        if (otherPort) url += ':' + std::to_string(rtspPort);
        AppendPath(url);
        return url;
    }
    AppendPath(url);
    // Only all-lower or all-upper schemes match, so a complete rtp or http URL keeps its port.
    const bool rtsp = url.size() > 7 && (url.compare(0, 7, "rtsp://") == 0 || url.compare(0, 7, "RTSP://") == 0);
    if (rtsp && otherPort) url = WithPort(url, rtspPort);
    return url;
}
