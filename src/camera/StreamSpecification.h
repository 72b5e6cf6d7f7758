#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "session/Session.h"

/// Which stream a job asks a camera for, and the URL text that asks for it. As a plain value
/// it carries the transport and media name; by itself it describes a plain RTP multicast.
class StreamSpecification {
public:
    StreamSpecification() = default;
    StreamSpecification(const StreamSpecification&) = default;
    StreamSpecification& operator=(const StreamSpecification&) = default;
    StreamSpecification(StreamSpecification&&) = default;
    StreamSpecification& operator=(StreamSpecification&&) = default;

    virtual ~StreamSpecification() = default;
    /// Appends the path and query, or the whole URL when IsCompleteUrl().
    virtual void AppendPath(std::string& url) const;
    /// Appends the scheme that the transport is fetched with.
    virtual void AppendScheme(std::string& url) const;
    /// True when AppendPath yields an absolute URL that takes no scheme and host in front.
    virtual bool IsCompleteUrl() const;

    /// The URL to fetch from the camera at host (dotted address text).
    std::string MakeUrl(std::string_view host) const;
    /// The form shown to the user: "rtsp://" + host + path, or the complete URL alone, with the
    /// RTSP port the session connects to when it is not the default, so that the text can be
    /// pasted into another client.
    std::string DisplayUrl(std::string_view host, uint32_t rtspPort = kDefaultRtspPort) const;

    static constexpr uint32_t kDefaultRtspPort = 554;

    int32_t transport = static_cast<int32_t>(StreamTransport::RtspInterleaved);
    /// The track to play; empty = the first media the server offers.
    std::string mediaName;
    /// Network byte order: the lowest-addressed byte is the first octet.
    uint32_t multicastAddress = 0;
    uint32_t multicastPort = 0;
};
