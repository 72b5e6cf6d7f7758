#pragma once

// libcurl's RTSP client on one connection, for tests that check a camera from the outside (the
// test camera's own tests): the request sequence a camera client uses, interleaved RTP read on
// the channel the SETUP answer names, every receive loop bounded in count and time.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rtp/ByteReader.h"
#include "support/RtpBuilder.h"
#include "support/TestCam.h"

namespace rtsp_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr long kRequestTimeoutMs = 5000;
inline constexpr long kConnectTimeoutMs = 3000;
inline constexpr int kRtpChannel = 0;
// Bounds on every receive loop.
inline constexpr auto kReceiveTimeout = 5s;
inline constexpr size_t kMaxReceives = 2000;
inline constexpr size_t kMaxBodyBytes = 4 << 20;

/// What a test needs of one RTP packet; bounds-checked on the way in.
struct RtpPacket {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<uint8_t> payload;
    Clock::time_point arrival;
};

inline std::optional<RtpPacket> ParseRtp(std::span<const uint8_t> bytes, Clock::time_point arrival) {
    ByteReader reader(bytes);
    RtpPacket packet;
    uint8_t first = 0;
    uint8_t second = 0;
    if (!reader.ReadU8(first) || (first >> 6) != 2 || !reader.ReadU8(second) || !reader.ReadU16(packet.sequence) ||
        !reader.ReadU32(packet.timestamp) || !reader.ReadU32(packet.ssrc) || !reader.Skip(4u * (first & 0x0F)))
        return std::nullopt;
    packet.payloadType = second & 0x7F;
    packet.marker = (second & 0x80) != 0;
    packet.payload.assign(reader.Rest().begin(), reader.Rest().end());
    packet.arrival = arrival;
    return packet;
}

/// libcurl's RTSP client on one connection, with the request sequence a camera client uses.
class RtspClient {
public:
    explicit RtspClient(const std::string& url, const char* user = TestCam::kUser,
                        const char* password = TestCam::kPassword, long authMethods = CURLAUTH_BASIC | CURLAUTH_DIGEST)
        : url(url), curl(curl_easy_init()), contentBase(url) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &RtspClient::OnHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &RtspClient::OnBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_INTERLEAVEFUNCTION, &RtspClient::OnInterleaved);
        curl_easy_setopt(curl, CURLOPT_INTERLEAVEDATA, this);
        if (user) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, user);
            curl_easy_setopt(curl, CURLOPT_PASSWORD, password);
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, authMethods);
        }
    }
    ~RtspClient() { curl_easy_cleanup(curl); }
    RtspClient(const RtspClient&) = delete;
    RtspClient& operator=(const RtspClient&) = delete;

    CURLcode Options() { return Request(CURL_RTSPREQ_OPTIONS, url); }
    CURLcode Describe() { return Request(CURL_RTSPREQ_DESCRIBE, url); }
    /// SETUP of the `media`-th media (0: the first), at the control URL the description gives.
    /// Interleaved RTP is then read on the channel the answer names.
    CURLcode Setup(const std::string& transport, size_t media = 0) {
        curl_easy_setopt(curl, CURLOPT_RTSP_TRANSPORT, transport.c_str());
        const CURLcode code = Request(CURL_RTSPREQ_SETUP, ControlUrl(media));
        setupAnswer = Header("Transport");
        sessionId = Header("Session").substr(0, Header("Session").find(';'));
        int first = 0;
        const size_t channels = setupAnswer.find("interleaved=");
        if (channels != std::string::npos && std::sscanf(setupAnswer.c_str() + channels, "interleaved=%d", &first) == 1)
            rtpChannel = first;
        return code;
    }
    CURLcode GetParameter() { return Request(CURL_RTSPREQ_GET_PARAMETER, contentBase); }
    CURLcode Play() { return Request(CURL_RTSPREQ_PLAY, contentBase); }
    CURLcode Teardown() { return Request(CURL_RTSPREQ_TEARDOWN, contentBase); }
    CURLcode SetParameter(const std::string& body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        const CURLcode code = Request(CURL_RTSPREQ_SET_PARAMETER, contentBase);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        return code;
    }
    /// OPTIONS, DESCRIBE, SETUP and PLAY, each required to answer 200.
    void Start(const std::string& transport = "RTP/AVP/TCP;unicast;interleaved=0-1", size_t media = 0) {
        ASSERT_EQ(Options(), CURLE_OK);
        ASSERT_EQ(Describe(), CURLE_OK);
        ASSERT_EQ(Status(), 200) << body;
        ASSERT_EQ(Setup(transport, media), CURLE_OK);
        ASSERT_EQ(Status(), 200);
        ASSERT_EQ(Play(), CURLE_OK);
        ASSERT_EQ(Status(), 200);
    }

    /// RECEIVE until `done()` holds or the time is up. Returns false when a RECEIVE failed or
    /// delivered nothing (with libcurl 7.88 the sign of a lost connection) and otherwise
    /// whether `done()` holds.
    bool ReceiveUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kReceiveTimeout) {
        const auto deadline = Clock::now() + timeout;
        for (size_t i = 0; i < kMaxReceives && !done() && Clock::now() < deadline; ++i) {
            const size_t before = frames;
            if (Request(CURL_RTSPREQ_RECEIVE, contentBase) != CURLE_OK || frames == before) return false;
        }
        return done();
    }
    bool ReceiveRtp(size_t enough, std::chrono::milliseconds timeout = kReceiveTimeout) {
        return ReceiveUntil([&] { return rtp.size() >= enough; }, timeout);
    }

    long Status() const {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    std::string Header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
    const std::string& Body() const { return body; }
    /// The body of the last DESCRIBE answer.
    const std::string& Sdp() const { return description; }
    const std::vector<RtpPacket>& Rtp() const { return rtp; }
    /// Transport header and session id of the SETUP answer.
    const std::string& SetupAnswer() const { return setupAnswer; }
    const std::string& SessionId() const { return sessionId; }
    int RtpChannel() const { return rtpChannel; }
    /// Interleaved frames received per channel.
    const std::map<int, size_t>& ChannelFrames() const { return channelFrames; }
    /// Login schemes the last 401 answer offered (CURLAUTH_* bits).
    long AuthOffered() const {
        long offered = 0;
        curl_easy_getinfo(curl, CURLINFO_HTTPAUTH_AVAIL, &offered);
        return offered;
    }
    /// Writes one "$" frame on the RTSP connection between two requests, as a client sends RTCP.
    bool SendInterleaved(uint8_t channel, std::span<const uint8_t> packet) {
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (packet.size() > 0xFFFF || curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
            fd == CURL_SOCKET_BAD)
            return false;
        const std::vector<uint8_t> frame = rtp_test::Interleaved(channel, packet);
        return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    /// Whether the camera has closed the RTSP connection (checked without reading any data).
    bool ConnectionClosed() const {
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return true;
        pollfd entry{fd, POLLIN, 0};
        char byte = 0;
        return poll(&entry, 1, 0) > 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

private:
    CURLcode Request(long kind, const std::string& uri) {
        headers.clear();
        if (kind != CURL_RTSPREQ_RECEIVE) body.clear();
        curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, uri.c_str());
        curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, kind);
        const CURLcode code = curl_easy_perform(curl);
        if (kind == CURL_RTSPREQ_DESCRIBE && !Header("Content-Base").empty()) contentBase = Header("Content-Base");
        if (kind == CURL_RTSPREQ_DESCRIBE) description = body;
        return code;
    }

    std::string ControlUrl(size_t index) const {
        // The media's control attribute follows its m= line.
        size_t media = description.find("\nm=");
        for (size_t i = 0; i < index && media != std::string::npos; ++i) media = description.find("\nm=", media + 1);
        const size_t control = description.find("a=control:", media == std::string::npos ? 0 : media);
        if (control == std::string::npos) return contentBase;
        const size_t start = control + 10;
        const std::string value = description.substr(start, description.find_first_of("\r\n", start) - start);
        if (value.rfind("rtsp:", 0) == 0) return value;
        return contentBase + (contentBase.ends_with("/") ? "" : "/") + value;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* client = static_cast<RtspClient*>(self);
        std::string line(data, size * count);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const auto trim = [](std::string text) {
                const size_t first = text.find_first_not_of(" \t\r\n");
                const size_t last = text.find_last_not_of(" \t\r\n");
                return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
            };
            client->headers[trim(line.substr(0, colon))] = trim(line.substr(colon + 1));
        }
        return size * count;
    }
    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto* client = static_cast<RtspClient*>(self);
        if (client->body.size() + size * count > kMaxBodyBytes) return 0;
        client->body.append(data, size * count);
        return size * count;
    }
    // Each call is one whole "$" frame: marker, channel, 16-bit length, packet.
    static size_t OnInterleaved(void* data, size_t size, size_t count, void* self) {
        auto* client = static_cast<RtspClient*>(self);
        ByteReader reader({static_cast<const uint8_t*>(data), size * count});
        uint8_t marker = 0;
        uint8_t channel = 0;
        uint16_t length = 0;
        ++client->frames;
        if (reader.ReadU8(marker) && marker == '$' && reader.ReadU8(channel) && reader.ReadU16(length)) {
            ++client->channelFrames[channel];
            if (channel != client->rtpChannel) return size * count;
            if (auto packet = ParseRtp(reader.Rest(), Clock::now())) client->rtp.push_back(std::move(*packet));
        }
        return size * count;
    }

    std::string url;
    CURL* curl;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string contentBase;
    std::string description;
    std::string setupAnswer;
    std::string sessionId;
    int rtpChannel = kRtpChannel;
    size_t frames = 0;
    std::map<int, size_t> channelFrames;
    std::vector<RtpPacket> rtp;
};

}  // namespace rtsp_test
