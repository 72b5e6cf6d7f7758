#include "camera/StreamSpecification.h"

#include <arpa/inet.h>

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
    case StreamTransport::HttpCommands:
        url += "http://";
        break;
    case StreamTransport::PlainRtpMulticast:
        url += "rtp://";
        break;
    default:
        url += "rtsp://";
        break;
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

std::string StreamSpecification::DisplayUrl(std::string_view host) const {
    std::string url;
    if (!IsCompleteUrl()) {
        url = "rtsp://";
        url += host;
    }
    AppendPath(url);
    return url;
}
