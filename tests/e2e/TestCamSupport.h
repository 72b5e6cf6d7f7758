#pragma once

// What the test camera's own tests share: UDP sockets, MJPEG fetches, NAL unit and picture
// readers, RTCP builders and the fixture.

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
#include "support/MulticastNamespaces.h"
#include "support/RunOutput.h"
#include "support/TestCam.h"

#include "support/RtspClient.h"

namespace testcam_test {

using namespace rtsp_test;

/// A bound pair of UDP sockets, RTP on an even port and RTCP on the next one.
class UdpPair {
public:
    explicit UdpPair(const char* address = "127.0.0.1") {
        constexpr int kAttempts = 20;
        for (int attempt = 0; attempt < kAttempts && rtpPort == 0; ++attempt) {
            Close();
            rtp = Open(address, 0);
            const int port = LocalPort(rtp);
            if (port <= 0 || port % 2 != 0 || port >= 65535) continue;
            rtcp = Open(address, port + 1);
            if (rtcp >= 0) rtpPort = port;
        }
    }
    ~UdpPair() { Close(); }
    UdpPair(const UdpPair&) = delete;
    UdpPair& operator=(const UdpPair&) = delete;

    int RtpPort() const { return rtpPort; }
    /// Sends an RTCP packet from the RTCP socket to `port` on 127.0.0.1.
    bool SendRtcp(int port, std::span<const uint8_t> packet) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(rtcp, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(packet.size());
    }
    std::string ClientPorts() const { return std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 1); }

    /// Datagrams on the RTP socket until `enough` arrived or `timeout` passed.
    std::vector<RtpPacket> Receive(size_t enough, std::chrono::milliseconds timeout) const {
        return ReceiveOn(rtp, enough, timeout);
    }

    static std::vector<RtpPacket> ReceiveOn(int fd, size_t enough, std::chrono::milliseconds timeout) {
        std::vector<RtpPacket> packets;
        const auto deadline = Clock::now() + timeout;
        uint8_t buffer[2048];
        while (packets.size() < enough && Clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                if (auto packet = ParseRtp({buffer, static_cast<size_t>(n)}, Clock::now()))
                    packets.push_back(std::move(*packet));
            }
        }
        return packets;
    }

private:
    static int Open(const char* address, int port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &local.sin_addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return fd;
        if (fd >= 0) close(fd);
        return -1;
    }
    static int LocalPort(int fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
        return ntohs(local.sin_port);
    }
    void Close() {
        for (int* fd : {&rtp, &rtcp}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

    int rtp = -1;
    int rtcp = -1;
    int rtpPort = 0;
};

/// One JPEG image of a multipart stream.
struct Part {
    long contentLength = -1;
    std::string image;
};

/// GETs an MJPEG URL until `wanted` parts arrived (then aborts the transfer) or the time is up.
/// Parts are cut by their Content-Length headers.
struct MjpegResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string contentType;
    std::vector<Part> parts;
};

inline MjpegResult FetchMjpeg(const std::string& url, size_t wanted, const char* user = TestCam::kUser,
                              const char* password = TestCam::kPassword, long authMethods = CURLAUTH_BASIC) {
    struct Sink {
        std::string data;
        size_t wanted;
        std::vector<Part> parts;
        bool Cut() {
            for (;;) {
                const size_t field = data.find("Content-Length: ");
                const size_t blank = data.find("\r\n\r\n", field);
                if (field == std::string::npos || blank == std::string::npos) return parts.size() >= wanted;
                const long length = std::strtol(data.c_str() + field + 16, nullptr, 10);
                const size_t start = blank + 4;
                if (length < 0 || data.size() < start + static_cast<size_t>(length)) return parts.size() >= wanted;
                parts.push_back({length, data.substr(start, static_cast<size_t>(length))});
                data.erase(0, start + static_cast<size_t>(length));
                if (parts.size() >= wanted) return true;
            }
        }
        static size_t Write(char* bytes, size_t size, size_t count, void* self) {
            auto* sink = static_cast<Sink*>(self);
            if (sink->data.size() + size * count > kMaxBodyBytes) return 0;
            sink->data.append(bytes, size * count);
            return sink->Cut() ? 0 : size * count;  // 0 ends the transfer once enough arrived
        }
    } sink{{}, wanted, {}};

    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Sink::Write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    if (user) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, authMethods);
    }
    MjpegResult result;
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    result.contentType = type ? type : "";
    curl_easy_cleanup(curl);
    result.parts = std::move(sink.parts);
    return result;
}

inline std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

/// Width and height from a baseline JPEG's SOF0 segment, if the image has one.
inline std::optional<std::pair<int, int>> JpegSize(std::span<const uint8_t> image) {
    constexpr uint16_t kStartOfImage = 0xFFD8;
    constexpr uint8_t kStartOfFrame0 = 0xC0;
    ByteReader reader(image);
    uint16_t marker = 0;
    uint16_t length = 0;
    if (!reader.ReadU16(marker) || marker != kStartOfImage) return std::nullopt;
    while (reader.ReadU16(marker) && (marker >> 8) == 0xFF && reader.ReadU16(length) && length >= 2) {
        uint8_t precision = 0;
        uint16_t height = 0;
        uint16_t width = 0;
        if ((marker & 0xFF) == kStartOfFrame0)
            return reader.ReadU8(precision) && reader.ReadU16(height) && reader.ReadU16(width)
                       ? std::optional(std::make_pair(int{width}, int{height}))
                       : std::nullopt;
        if (!reader.Skip(length - 2u)) break;
    }
    return std::nullopt;
}

/// Whether an H.264 RTP payload begins an IDR picture: a single NAL unit, the first FU-A
/// fragment, or a STAP-A holding one.
inline bool StartsIdr(std::span<const uint8_t> payload) {
    constexpr uint8_t kIdr = 5;
    constexpr uint8_t kStapA = 24;
    constexpr uint8_t kFuA = 28;
    constexpr uint8_t kFuStart = 0x80;
    ByteReader reader(payload);
    uint8_t header = 0;
    if (!reader.ReadU8(header)) return false;
    switch (header & 0x1F) {
    case kIdr: return true;
    case kFuA: {
        uint8_t fu = 0;
        return reader.ReadU8(fu) && (fu & kFuStart) && (fu & 0x1F) == kIdr;
    }
    case kStapA: {
        uint16_t size = 0;
        uint8_t nal = 0;
        while (reader.ReadU16(size) && reader.PeekAt(reader.Offset(), nal)) {
            if ((nal & 0x1F) == kIdr) return true;
            if (!reader.Skip(size)) break;
        }
        return false;
    }
    default: return false;
    }
}

/// Sequence numbers missing between consecutive packets (serial arithmetic).
inline std::vector<uint16_t> MissingSequences(const std::vector<RtpPacket>& packets) {
    std::vector<uint16_t> missing;
    for (size_t i = 1; i < packets.size(); ++i) {
        for (uint16_t s = packets[i - 1].sequence + 1; s != packets[i].sequence; ++s) missing.push_back(s);
    }
    return missing;
}

enum class Codec { H264, H265 };

/// NAL unit types the tests look for.
namespace nal {
constexpr int kH264Slice = 1, kH264Idr = 5, kH264Sps = 7, kH264Pps = 8, kH264StapA = 24, kH264FuA = 28;
constexpr int kH265IdrWRadl = 19, kH265IdrNLp = 20, kH265Vps = 32, kH265Sps = 33, kH265Pps = 34;
constexpr int kH265Ap = 48, kH265Fu = 49;
}  // namespace nal

/// What one H.264 (RFC 6184) or H.265 (RFC 7798) RTP payload carries: the types of its NAL
/// units, or for a fragment the fragmented unit's type and whether this piece starts it.
struct PayloadUnits {
    std::vector<int> types;
    bool aggregated = false;
    bool fragment = false;
    bool fragmentStart = false;
};

inline std::optional<PayloadUnits> ReadPayloadUnits(std::span<const uint8_t> payload, Codec codec) {
    const bool h265 = codec == Codec::H265;
    const auto typeOf = [h265](uint8_t first) { return h265 ? (first >> 1) & 0x3F : first & 0x1F; };
    ByteReader reader(payload);
    uint8_t first = 0;
    uint8_t second = 0;
    if (!reader.ReadU8(first) || (h265 && !reader.ReadU8(second))) return std::nullopt;
    PayloadUnits units;
    const int type = typeOf(first);
    if (type == (h265 ? nal::kH265Ap : nal::kH264StapA)) {
        // Aggregation: a 16-bit size before each unit.
        units.aggregated = true;
        uint16_t size = 0;
        uint8_t header = 0;
        while (reader.ReadU16(size)) {
            if (size == 0 || !reader.PeekAt(reader.Offset(), header) || !reader.Skip(size)) return std::nullopt;
            units.types.push_back(typeOf(header));
        }
        return reader.Remaining() == 0 ? std::optional(units) : std::nullopt;
    }
    if (type == (h265 ? nal::kH265Fu : nal::kH264FuA)) {
        // The FU header: start bit, end bit, then the unit's type (6 bits in H.265, 5 in H.264).
        uint8_t fu = 0;
        if (!reader.ReadU8(fu)) return std::nullopt;
        units.fragment = true;
        units.fragmentStart = (fu & 0x80) != 0;
        units.types.push_back(h265 ? fu & 0x3F : fu & 0x1F);
        return units;
    }
    units.types.push_back(type);
    return units;
}

inline bool IsParameterSet(int type, Codec codec) {
    return codec == Codec::H265 ? type >= nal::kH265Vps && type <= nal::kH265Pps
                                : type == nal::kH264Sps || type == nal::kH264Pps;
}

inline bool IsIdrSlice(int type, Codec codec) {
    return codec == Codec::H265 ? type == nal::kH265IdrWRadl || type == nal::kH265IdrNLp : type == nal::kH264Idr;
}

inline bool IsSlice(int type, Codec codec) {
    return codec == Codec::H265 ? type < nal::kH265Vps : type >= nal::kH264Slice && type <= nal::kH264Idr;
}

/// Units that belong to no picture: parameter sets, SEI, access unit delimiters.
inline bool IsNonPicture(int type, Codec codec) {
    static const std::set<int> h264{6, 7, 8, 9};
    static const std::set<int> h265{32, 33, 34, 35, 39, 40};
    return (codec == Codec::H265 ? h265 : h264).count(type) > 0;
}

/// The packets of one picture (one RTP time stamp), in arrival order, with their units.
struct Picture {
    uint32_t timestamp = 0;
    std::vector<std::pair<const RtpPacket*, PayloadUnits>> packets;

    bool Has(const std::function<bool(int)>& unit) const {
        return std::any_of(packets.begin(), packets.end(), [&](const auto& p) {
            return std::any_of(p.second.types.begin(), p.second.types.end(), unit);
        });
    }
};

/// Groups packets by time stamp. The first picture (maybe joined late) and the last (maybe
/// incomplete) are left out; a payload that cannot be read fails the test.
inline std::vector<Picture> Pictures(const std::vector<RtpPacket>& packets, Codec codec) {
    std::vector<Picture> pictures;
    for (const auto& packet : packets) {
        auto units = ReadPayloadUnits(packet.payload, codec);
        EXPECT_TRUE(units.has_value()) << "unreadable payload in packet " << packet.sequence;
        if (!units) continue;
        if (pictures.empty() || pictures.back().timestamp != packet.timestamp)
            pictures.push_back({packet.timestamp, {}});
        pictures.back().packets.emplace_back(&packet, *units);
    }
    if (pictures.size() < 2) return {};
    return {pictures.begin() + 1, pictures.end() - 1};
}

inline size_t KeyFrames(const std::vector<RtpPacket>& packets, Codec codec) {
    const auto pictures = Pictures(packets, codec);
    return std::count_if(pictures.begin(), pictures.end(),
                         [&](const Picture& p) { return p.Has([&](int t) { return IsIdrSlice(t, codec); }); });
}

/// One RTCP receiver report block (RFC 3550 section 6.4.2).
struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fraction = 0;
    int32_t lost = 0;  // 24 bits, signed
    uint32_t highest = 0, jitter = 0, lsr = 0, dlsr = 0;
};

/// A compound RTCP packet as clients send it: a receiver report with one block, then SDES
/// with a CNAME.
inline std::vector<uint8_t> CompoundReceiverReport(uint32_t reporter, const ReportBlock& block) {
    std::vector<uint8_t> out;
    const auto u8 = [&](uint32_t v) { out.push_back(static_cast<uint8_t>(v)); };
    const auto u16 = [&](uint32_t v) {
        u8(v >> 8);
        u8(v);
    };
    const auto u32 = [&](uint32_t v) {
        u16(v >> 16);
        u16(v);
    };
    // RR: V=2, RC=1, PT=201, length 7 words after the first.
    u8(0x81);
    u8(201);
    u16(7);
    u32(reporter);
    u32(block.ssrc);
    u8(block.fraction);
    u8(static_cast<uint32_t>(block.lost) >> 16);
    u16(static_cast<uint32_t>(block.lost));
    u32(block.highest);
    u32(block.jitter);
    u32(block.lsr);
    u32(block.dlsr);
    // SDES: one chunk (SSRC, CNAME "vs", end of items padded to 32 bits), 3 words after the first.
    u8(0x81);
    u8(202);
    u16(3);
    u32(reporter);
    u8(1);
    u8(2);
    u8('v');
    u8('s');
    u32(0);
    return out;
}

/// The start of an MJPEG answer as it came off the wire: read until the body holds `parts`
/// boundary lines past the first (then the transfer is ended) or the time is up.
struct RawMjpeg {
    long status = 0;
    std::string boundary;  // from the answer's Content-Type
    std::string body;
};

inline RawMjpeg FetchRawMjpeg(const std::string& url, size_t parts) {
    struct Sink {
        CURL* curl;
        size_t wanted;
        RawMjpeg result;
        static size_t Write(char* bytes, size_t size, size_t count, void* self) {
            auto* sink = static_cast<Sink*>(self);
            if (sink->result.body.size() + size * count > kMaxBodyBytes) return 0;
            sink->result.body.append(bytes, size * count);
            if (sink->result.boundary.empty()) {
                char* type = nullptr;
                curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_TYPE, &type);
                const std::string text = type ? type : "";
                const size_t at = text.find("boundary=");
                if (at == std::string::npos) return 0;
                sink->result.boundary = text.substr(at + 9);
            }
            const auto seen = static_cast<size_t>(Count(sink->result.body, "--" + sink->result.boundary + "\r\n"));
            return seen > sink->wanted ? 0 : size * count;
        }
    } sink{curl_easy_init(), parts, {}};
    curl_easy_setopt(sink.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(sink.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(sink.curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(sink.curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(sink.curl, CURLOPT_WRITEFUNCTION, &Sink::Write);
    curl_easy_setopt(sink.curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(sink.curl, CURLOPT_USERNAME, TestCam::kUser);
    curl_easy_setopt(sink.curl, CURLOPT_PASSWORD, TestCam::kPassword);
    curl_easy_setopt(sink.curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_perform(sink.curl);
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &sink.result.status);
    curl_easy_cleanup(sink.curl);
    return sink.result;
}

class TestCamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
};

}  // namespace testcam_test
