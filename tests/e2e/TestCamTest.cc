// The local test camera, checked from the outside with libcurl: what it announces, what it
// streams over each transport, its logins, each fault switch and each real-camera habit. Other
// end-to-end tests rely on all of this, so a broken camera shows up here first.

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

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Limit for one curl_easy_perform call, not for a whole test. Each RTSP request and each single
// RECEIVE gets 5 seconds of its own, while an MJPEG fetch is one call, so its entire transfer must
// collect the wanted parts within that time.
constexpr long kRequestTimeoutMs = 5000;
constexpr long kConnectTimeoutMs = 3000;
constexpr int kRtpChannel = 0;
// Bounds on every receive loop.
constexpr auto kReceiveTimeout = 5s;
// Caps the RECEIVE calls in one ReceiveUntil loop, so a stream that keeps delivering without ever
// meeting the condition still ends the loop. A caller that waits for more frames than this must
// call again.
constexpr size_t kMaxReceives = 2000;
// 4 << 20 is 4194304 bytes. The write callbacks return 0 rather than grow a buffer past it, which
// makes libcurl abort the transfer with an error.
constexpr size_t kMaxBodyBytes = 4 << 20;

/// What a test needs of one RTP packet; bounds-checked on the way in.
struct RtpPacket {
    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<uint8_t> payload;
    // The time at which the client parsed the packet. Tests that measure silence or late media
    // compare these values, so they see delays as a receiver does, including the time a packet
    // waited in the socket.
    Clock::time_point arrival;
};

// Returns nothing for bytes that are too short or not RTP version 2. The fixed header is 12 bytes,
// followed by one 4-byte word per contributing source. A first byte of 0x80 means version 2 with
// none, and 0x82 means two, so 8 more bytes are skipped before the payload.
std::optional<RtpPacket> ParseRtp(std::span<const uint8_t> bytes, Clock::time_point arrival)
{
    ByteReader reader(bytes);
    RtpPacket packet;
    uint8_t first = 0;
    uint8_t second = 0;
    // The reads depend on their order, because each one moves the reader forward and && and ||
    // stop at the first failure. The packet fields are filled directly here, and a partly filled
    // packet is never returned.
    if (!reader.ReadU8(first) || (first >> 6) != 2 || !reader.ReadU8(second) || !reader.ReadU16(packet.sequence) ||
        !reader.ReadU32(packet.timestamp) || !reader.ReadU32(packet.ssrc) || !reader.Skip(4u * (first & 0x0F)))
        return std::nullopt;
    // The second byte shares the marker bit with the 7-bit payload type. 0xE0, for example, splits
    // into marker set and type 96, and 0x60 is the same type without the marker.
    packet.payloadType = second & 0x7F;
    packet.marker = (second & 0x80) != 0;
    packet.payload.assign(reader.Rest().begin(), reader.Rest().end());
    packet.arrival = arrival;
    return packet;
}

/// libcurl's RTSP client on one connection, with the request sequence a camera client uses.
class RtspClient {
public:
    // A null user leaves the login options unset, so the password and the methods are then ignored
    // and the client is anonymous. The content base starts as the URL itself, which serves as the
    // request URI until a DESCRIBE answer names another.
    explicit RtspClient(const std::string& url, const char* user = TestCam::kUser,
                        const char* password = TestCam::kPassword, long authMethods = CURLAUTH_BASIC | CURLAUTH_DIGEST)
        : url(url), curl(curl_easy_init()), contentBase(url)
    {
        // libcurl copies string options such as the URL, the user and the password, so the
        // caller's strings need not outlive the constructor. CURLOPT_POSTFIELDS is the exception,
        // which SetParameter has to respect.
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its timeouts. Signals are shared by the whole
        // process, and some tests run clients on several threads at once.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
        // libcurl calls plain function pointers, so the three callbacks are static and get the
        // object back through the matching data option. That fixes the object's address for as
        // long as the handle lives.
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
    // Closes the connection without sending TEARDOWN. SessionLinesCountConcurrentStreams relies on
    // this to play clients that simply go away.
    ~RtspClient() { curl_easy_cleanup(curl); }
    // The handle is owned here and holds a pointer to this object, so a copy would free it twice
    // and receive the wrong callbacks. Declaring these also removes the implicit move, which is
    // why tests keep clients in a unique_ptr when they need a container or a return value.
    RtspClient(const RtspClient&) = delete;
    RtspClient& operator=(const RtspClient&) = delete;

    CURLcode Options() { return Request(CURL_RTSPREQ_OPTIONS, url); }
    CURLcode Describe() { return Request(CURL_RTSPREQ_DESCRIBE, url); }
    /// SETUP of the `media`-th media (0: the first), at the control URL the description gives.
    /// Interleaved RTP is then read on the channel the answer names.
    CURLcode Setup(const std::string& transport, size_t media = 0)
    {
        // The option stays set on the handle, but libcurl uses it only for SETUP requests.
        curl_easy_setopt(curl, CURLOPT_RTSP_TRANSPORT, transport.c_str());
        const CURLcode code = Request(CURL_RTSPREQ_SETUP, ControlUrl(media));
        // The answer's values are copied out now because the next request clears the headers.
        // After Start, Header("Transport") speaks of the PLAY answer, while SetupAnswer() still
        // holds this one.
        setupAnswer = Header("Transport");
        // Cuts parameters off the session id: "1234;timeout=2" becomes "1234". Without a
        // semicolon, find returns npos and substr keeps the whole value.
        sessionId = Header("Session").substr(0, Header("Session").find(';'));
        int first = 0;
        const size_t channels = setupAnswer.find("interleaved=");
        // An answer with "interleaved=20-21" sets the RTP channel to 20, whatever the client asked
        // for. Over UDP the field is missing and the channel keeps its earlier value.
        if (channels != std::string::npos && std::sscanf(setupAnswer.c_str() + channels, "interleaved=%d", &first) == 1)
            rtpChannel = first;
        return code;
    }
    // Sent without a body, this serves as a keep-alive. libcurl adds the session id it took from
    // the SETUP answer, so it is useful only after Setup.
    CURLcode GetParameter() { return Request(CURL_RTSPREQ_GET_PARAMETER, contentBase); }
    CURLcode Play() { return Request(CURL_RTSPREQ_PLAY, contentBase); }
    CURLcode Teardown() { return Request(CURL_RTSPREQ_TEARDOWN, contentBase); }
    CURLcode SetParameter(const std::string& body)
    {
        // libcurl keeps only the pointer for this option and does not copy the text. The body must
        // therefore stay alive during the request, and the pointer is reset afterwards so that no
        // later request can read a string that is gone or send a body by accident.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        const CURLcode code = Request(CURL_RTSPREQ_SET_PARAMETER, contentBase);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
        return code;
    }
    /// OPTIONS, DESCRIBE, SETUP and PLAY, each required to answer 200.
    void Start(const std::string& transport = "RTP/AVP/TCP;unicast;interleaved=0-1", size_t media = 0)
    {
        // A failed ASSERT returns from this function only, not from the test. Callers therefore
        // wrap Start in ASSERT_NO_FATAL_FAILURE, otherwise they would go on with a stream that
        // never began.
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
    bool ReceiveUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kReceiveTimeout)
    {
        // The condition and the deadline are looked at only between two RECEIVE calls. One call
        // may block for the whole request timeout, so the loop can run past the deadline by up to
        // that long. A condition that already holds costs no RECEIVE at all.
        const auto deadline = Clock::now() + timeout;
        for (size_t i = 0; i < kMaxReceives && !done() && Clock::now() < deadline; ++i) {
            // Success from libcurl is not enough to know that data came, so the frame counter is
            // compared as well. It counts frames of every channel, so an RTCP frame alone keeps
            // the loop going.
            const size_t before = frames;
            if (Request(CURL_RTSPREQ_RECEIVE, contentBase) != CURLE_OK || frames == before)
                return false;
        }
        return done();
    }
    // The number is the total since the client was created, not the number of new packets. To wait
    // for one more packet, callers pass Rtp().size() + 1. Frames on other channels do not count
    // towards it.
    bool ReceiveRtp(size_t enough, std::chrono::milliseconds timeout = kReceiveTimeout)
    {
        return ReceiveUntil([&] { return rtp.size() >= enough; }, timeout);
    }

    long Status() const
    {
        // Stays 0 when no answer arrived. An RTSP error status such as 401 does not make the
        // request itself fail, so tests check the CURLcode first and this value second.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
    // Looks only at the answer to the latest request and matches the name's case exactly. A header
    // that is absent and one that is empty both give an empty string.
    std::string Header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
    // The body of the latest request other than RECEIVE. Since PLAY and the others clear it, the
    // description from DESCRIBE is kept apart and read through Sdp().
    const std::string& Body() const { return body; }
    /// The body of the last DESCRIBE answer.
    const std::string& Sdp() const { return description; }
    // The vector grows with each RECEIVE and may then move its elements. Pointers to packets, such
    // as those in a Picture, are valid only until the client receives again.
    const std::vector<RtpPacket>& Rtp() const { return rtp; }
    /// Transport header and session id of the SETUP answer.
    const std::string& SetupAnswer() const { return setupAnswer; }
    const std::string& SessionId() const { return sessionId; }
    int RtpChannel() const { return rtpChannel; }
    /// Interleaved frames received per channel.
    const std::map<int, size_t>& ChannelFrames() const { return channelFrames; }
    /// Login schemes the last 401 answer offered (CURLAUTH_* bits).
    long AuthOffered() const
    {
        // libcurl collects these bits from all the login headers of the answer. The header map
        // could not serve here, because a repeated header name keeps only its last value.
        long offered = 0;
        curl_easy_getinfo(curl, CURLINFO_HTTPAUTH_AVAIL, &offered);
        return offered;
    }
    /// Writes one "$" frame on the RTSP connection between two requests, as a client sends RTCP.
    bool SendInterleaved(uint8_t channel, std::span<const uint8_t> packet)
    {
        // Borrows the socket that libcurl still owns, so it must not be closed here. The size
        // check comes first because the frame's length field has 16 bits.
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (packet.size() > 0xFFFF || curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK ||
            fd == CURL_SOCKET_BAD)
            return false;
        // Four bytes go in front of the packet, with the length high byte first. The 48-byte
        // report from CompoundReceiverReport on channel 21 starts with '$', 21, 0, 48.
        std::vector<uint8_t> frame{'$', channel, static_cast<uint8_t>(packet.size() >> 8),
                                   static_cast<uint8_t>(packet.size() & 0xFF)};
        frame.insert(frame.end(), packet.begin(), packet.end());
        // MSG_NOSIGNAL turns a write on a closed connection into an error result, where SIGPIPE
        // would end the test program. A partial send counts as a failure, because the rest of the
        // frame would be missing from the stream.
        return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    /// Whether the camera has closed the RTSP connection (checked without reading any data).
    bool ConnectionClosed() const
    {
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
            return true;
        // A zero timeout makes this a snapshot that never waits. recv returns 0 only at the
        // orderly end of the stream, and MSG_PEEK leaves any waiting byte in place so that libcurl
        // can still read it.
        pollfd entry{fd, POLLIN, 0};
        char byte = 0;
        return poll(&entry, 1, 0) > 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

private:
    // All requests of this class pass through here, which keeps the per-answer state consistent:
    // old headers go first, then the request runs and the callbacks fill in the new ones. RECEIVE
    // only reads media and has no answer of its own, so it leaves the last body alone.
    CURLcode Request(long kind, const std::string& uri)
    {
        headers.clear();
        if (kind != CURL_RTSPREQ_RECEIVE)
            body.clear();
        curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, uri.c_str());
        curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, kind);
        const CURLcode code = curl_easy_perform(curl);
        // Replaces the base only when the answer carries the header. Otherwise the request URL
        // stays in use, and relative control names are joined to that.
        if (kind == CURL_RTSPREQ_DESCRIBE && !Header("Content-Base").empty())
            contentBase = Header("Content-Base");
        if (kind == CURL_RTSPREQ_DESCRIBE)
            description = body;
        return code;
    }

    std::string ControlUrl(size_t index) const
    {
        // The media's control attribute follows its m= line.
        size_t media = description.find("\nm=");
        // Steps from one m= line to the next, so index 1 stops at the second media. If the
        // description has fewer media, the position becomes npos and the search below starts at
        // the top of the text.
        for (size_t i = 0; i < index && media != std::string::npos; ++i)
            media = description.find("\nm=", media + 1);
        // Searching from the media line skips a session-level control attribute, which stands
        // before the first m= line. With no control at all, SETUP goes to the content base.
        const size_t control = description.find("a=control:", media == std::string::npos ? 0 : media);
        if (control == std::string::npos)
            return contentBase;
        // 10 is the length of "a=control:". The value runs to the end of the line, or to the end
        // of the text if no line break follows.
        const size_t start = control + 10;
        const std::string value = description.substr(start, description.find_first_of("\r\n", start) - start);
        if (value.rfind("rtsp:", 0) == 0)
            return value;
        // A relative control is appended with exactly one slash: a base ending in "media.amp" or
        // in "media.amp/" gives "media.amp/stream=0" in both cases. The "no-slash" style in
        // ContentBaseStylesShapeTheDescribeAnswer depends on this.
        return contentBase + (contentBase.ends_with("/") ? "" : "/") + value;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self)
    {
        auto* client = static_cast<RtspClient*>(self);
        std::string line(data, size * count);
        // libcurl hands over one complete header line per call, without a terminating zero. Only
        // the first colon splits it, so a URL in the value keeps its own colons. The status line
        // has no colon and is passed over.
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
    static size_t OnBody(char* data, size_t size, size_t count, void* self)
    {
        auto* client = static_cast<RtspClient*>(self);
        // Any return value other than the number of bytes offered tells libcurl to stop, so 0 ends
        // an oversized body with a write error.
        if (client->body.size() + size * count > kMaxBodyBytes)
            return 0;
        client->body.append(data, size * count);
        return size * count;
    }
    // Each call is one whole "$" frame: marker, channel, 16-bit length, packet.
    static size_t OnInterleaved(void* data, size_t size, size_t count, void* self)
    {
        auto* client = static_cast<RtspClient*>(self);
        ByteReader reader({static_cast<const uint8_t*>(data), size * count});
        uint8_t marker = 0;
        uint8_t channel = 0;
        uint16_t length = 0;
        // Counted before the frame is examined. ReceiveUntil takes an unchanged counter as a lost
        // connection, so even a frame that cannot be parsed has to show up here.
        ++client->frames;
        if (reader.ReadU8(marker) && marker == '$' && reader.ReadU8(channel) && reader.ReadU16(length)) {
            ++client->channelFrames[channel];
            // Frames on other channels, usually RTCP, are counted per channel but not parsed as
            // RTP. This is how a test can prove that nothing arrived on the channel the camera
            // declined to use.
            if (channel != client->rtpChannel)
                return size * count;
            if (auto packet = ParseRtp(reader.Rest(), Clock::now()))
                client->rtp.push_back(std::move(*packet));
        }
        return size * count;
    }

    std::string url;
    CURL* curl;
    std::map<std::string, std::string> headers;
    std::string body;
    // The URI for the requests after DESCRIBE and the base for relative control names. It begins
    // as the URL and follows the Content-Base header.
    std::string contentBase;
    // A copy of the DESCRIBE body, needed because later requests clear the body while Setup still
    // has to look up control names.
    std::string description;
    std::string setupAnswer;
    std::string sessionId;
    int rtpChannel = kRtpChannel;
    // Total of interleaved frames on all channels. It only ever grows, so comparing it before and
    // after a RECEIVE shows whether anything was delivered.
    size_t frames = 0;
    std::map<int, size_t> channelFrames;
    std::vector<RtpPacket> rtp;
};

/// A bound pair of UDP sockets, RTP on an even port and RTCP on the next one.
class UdpPair {
public:
    explicit UdpPair(const char* address = "127.0.0.1")
    {
        constexpr int kAttempts = 20;
        // The kernel picks the RTP port, and the loop keeps it only if it is even and the next one
        // is free as well. If it offers 40001, the pair is dropped and another try made; 40002
        // works once 40003 can be bound too. After 20 failures rtpPort stays 0, and tests check
        // for that.
        for (int attempt = 0; attempt < kAttempts && rtpPort == 0; ++attempt) {
            // Releases what the previous attempt opened. Without this, each rejected port would
            // leak a descriptor.
            Close();
            rtp = Open(address, 0);
            const int port = LocalPort(rtp);
            if (port <= 0 || port % 2 != 0 || port >= 65535)
                continue;
            rtcp = Open(address, port + 1);
            if (rtcp >= 0)
                rtpPort = port;
        }
    }
    ~UdpPair() { Close(); }
    UdpPair(const UdpPair&) = delete;
    UdpPair& operator=(const UdpPair&) = delete;

    int RtpPort() const { return rtpPort; }
    /// Sends an RTCP packet from the RTCP socket to `port` on 127.0.0.1.
    bool SendRtcp(int port, std::span<const uint8_t> packet) const
    {
        // Sent from the RTCP socket so that the datagram's source is the second of the client
        // ports announced in SETUP, as a real client's reports would be.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(rtcp, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(packet.size());
    }
    // The value for client_port in a Transport header, for example "40002-40003". It means
    // something only when RtpPort() is not 0.
    std::string ClientPorts() const { return std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 1); }

    /// Datagrams on the RTP socket until `enough` arrived or `timeout` passed.
    std::vector<RtpPacket> Receive(size_t enough, std::chrono::milliseconds timeout) const
    {
        return ReceiveOn(rtp, enough, timeout);
    }

    // Static and given a plain descriptor, so that the multicast test can use it on a socket it
    // opened itself. It returns early once enough packets have arrived and otherwise hands back
    // what it has at the deadline, possibly nothing.
    static std::vector<RtpPacket> ReceiveOn(int fd, size_t enough, std::chrono::milliseconds timeout)
    {
        std::vector<RtpPacket> packets;
        const auto deadline = Clock::now() + timeout;
        uint8_t buffer[2048];
        while (packets.size() < enough && Clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The remaining time is rounded down to whole milliseconds, so it can become 0 or,
            // just past the deadline, negative. poll would take a negative value as "wait for
            // ever", hence the minimum of 1. A timeout or an interrupted call goes back to the
            // loop's own check of the deadline.
            if (poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0)
                continue;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                // A datagram that is not valid RTP is dropped without counting, so it cannot
                // satisfy a caller that waits for packets.
                if (auto packet = ParseRtp({buffer, static_cast<size_t>(n)}, Clock::now()))
                    packets.push_back(std::move(*packet));
            }
        }
        return packets;
    }

private:
    // Returns a bound descriptor that the caller owns, or -1 with nothing left open. Port 0 asks
    // the kernel for a free one, which LocalPort then reads back.
    static int Open(const char* address, int port)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &local.sin_addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        return -1;
    }
    static int LocalPort(int fd)
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            return -1;
        return ntohs(local.sin_port);
    }
    void Close()
    {
        // Marking each descriptor -1 makes a second call harmless. That matters because the
        // constructor calls this on every attempt and the destructor calls it again.
        for (int* fd : {&rtp, &rtcp}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }

    int rtp = -1;
    int rtcp = -1;
    // 0 means that no complete pair was bound. It is set last, after both sockets are open, and
    // that is also what ends the constructor's loop.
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
    // When enough parts arrived, the transfer was aborted on purpose and this holds a write error,
    // not CURLE_OK. Tests of a good stream therefore look at the status and the parts instead.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string contentType;
    std::vector<Part> parts;
};

MjpegResult FetchMjpeg(const std::string& url, size_t wanted, const char* user = TestCam::kUser,
                       const char* password = TestCam::kPassword, long authMethods = CURLAUTH_BASIC)
{
    struct Sink {
        std::string data;
        size_t wanted;
        std::vector<Part> parts;
        // Moves complete images from the front of the buffer into the parts and reports whether
        // the wanted number is reached. It runs after every chunk, and one chunk may finish no
        // part or several.
        bool Cut()
        {
            for (;;) {
                // If the field is missing, find with npos as its start gives npos again, so one
                // check covers both cases. The name is matched with exactly this spelling, so
                // other capitals yield no parts.
                const size_t field = data.find("Content-Length: ");
                const size_t blank = data.find("\r\n\r\n", field);
                if (field == std::string::npos || blank == std::string::npos)
                    return parts.size() >= wanted;
                // 16 is the length of "Content-Length: ", and strtol stops at the line end. With
                // the field at offset 40 and a value of 5000, the blank line is found at 60, the
                // image starts at 64 and the part is complete once the buffer holds 5064 bytes.
                const long length = std::strtol(data.c_str() + field + 16, nullptr, 10);
                const size_t start = blank + 4;
                if (length < 0 || data.size() < start + static_cast<size_t>(length))
                    return parts.size() >= wanted;
                parts.push_back({length, data.substr(start, static_cast<size_t>(length))});
                // Drops everything up to the end of the image, so that the next search cannot find
                // the same header again. An incomplete part is left in the buffer and tried anew
                // with the next chunk.
                data.erase(0, start + static_cast<size_t>(length));
                if (parts.size() >= wanted)
                    return true;
            }
        }
        static size_t Write(char* bytes, size_t size, size_t count, void* self)
        {
            auto* sink = static_cast<Sink*>(self);
            if (sink->data.size() + size * count > kMaxBodyBytes)
                return 0;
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
    // As in RtspClient, a null user sends the request without any login.
    if (user) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, authMethods);
    }
    MjpegResult result;
    result.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    // The string belongs to the curl handle. It has to be copied before curl_easy_cleanup, and it
    // is null when the answer had no Content-Type.
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    result.contentType = type ? type : "";
    curl_easy_cleanup(curl);
    result.parts = std::move(sink.parts);
    return result;
}

// Gives a view without copying, so the string must outlive the span and stay unchanged while the
// span is in use.
std::span<const uint8_t> Bytes(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

/// Width and height from a baseline JPEG's SOF0 segment, if the image has one.
std::optional<std::pair<int, int>> JpegSize(std::span<const uint8_t> image)
{
    constexpr uint16_t kStartOfImage = 0xFFD8;
    constexpr uint8_t kStartOfFrame0 = 0xC0;
    ByteReader reader(image);
    uint16_t marker = 0;
    uint16_t length = 0;
    if (!reader.ReadU16(marker) || marker != kStartOfImage)
        return std::nullopt;
    // Walks the segments from one marker to the next. A segment's length includes its own two
    // bytes, so a length of 16 leaves 14 to skip, and a value below 2 is invalid and ends the
    // search. Anything that does not start with 0xFF also ends it.
    while (reader.ReadU16(marker) && (marker >> 8) == 0xFF && reader.ReadU16(length) && length >= 2) {
        uint8_t precision = 0;
        uint16_t height = 0;
        uint16_t width = 0;
        // The segment stores the sample precision first and then the height before the width,
        // while the result is width first. The bytes 00 F0 01 40 stand for height 240 and width
        // 320.
        if ((marker & 0xFF) == kStartOfFrame0)
            return reader.ReadU8(precision) && reader.ReadU16(height) && reader.ReadU16(width)
                       ? std::optional(std::make_pair(int{width}, int{height}))
                       : std::nullopt;
        if (!reader.Skip(length - 2u))
            break;
    }
    return std::nullopt;
}

/// Whether an H.264 RTP payload begins an IDR picture: a single NAL unit, the first FU-A
/// fragment, or a STAP-A holding one.
bool StartsIdr(std::span<const uint8_t> payload)
{
    constexpr uint8_t kIdr = 5;
    constexpr uint8_t kStapA = 24;
    constexpr uint8_t kFuA = 28;
    constexpr uint8_t kFuStart = 0x80;
    ByteReader reader(payload);
    uint8_t header = 0;
    if (!reader.ReadU8(header))
        return false;
    // The low five bits of the first byte give the H.264 unit type: 0x65 is 5, an IDR slice, and
    // 0x7C is 28, a fragment.
    switch (header & 0x1F) {
    case kIdr:
        return true;
    case kFuA: {
        uint8_t fu = 0;
        // For a fragment the real type is in the second byte. 0x85 has the start bit and type 5
        // and counts; the following fragments of the same slice, such as 0x05, do not.
        return reader.ReadU8(fu) && (fu & kFuStart) && (fu & 0x1F) == kIdr;
    }
    case kStapA: {
        uint16_t size = 0;
        uint8_t nal = 0;
        // Looks at the unit's first byte without consuming it, since the 16-bit size covers that
        // byte too. Skipping the full size then lands on the next size field.
        while (reader.ReadU16(size) && reader.PeekAt(reader.Offset(), nal)) {
            if ((nal & 0x1F) == kIdr)
                return true;
            if (!reader.Skip(size))
                break;
        }
        return false;
    }
    default:
        return false;
    }
}

/// Sequence numbers missing between consecutive packets (serial arithmetic).
std::vector<uint16_t> MissingSequences(const std::vector<RtpPacket>& packets)
{
    // The counter is 16 bits wide and wraps by itself: packets 65534 and 1 give the missing
    // numbers 65535 and 0. The packets have to be in order and distinct, since a repeated number
    // makes the loop run once around and report 65535 entries.
    std::vector<uint16_t> missing;
    for (size_t i = 1; i < packets.size(); ++i) {
        for (uint16_t s = packets[i - 1].sequence + 1; s != packets[i].sequence; ++s)
            missing.push_back(s);
    }
    return missing;
}

enum class Codec { H264, H265 };

/// NAL unit types the tests look for.
namespace nal {
constexpr int kH264Slice = 1, kH264Idr = 5, kH264Sps = 7, kH264Pps = 8, kH264StapA = 24, kH264FuA = 28;
constexpr int kH265IdrWRadl = 19, kH265IdrNLp = 20, kH265Vps = 32, kH265Sps = 33, kH265Pps = 34;
constexpr int kH265Ap = 48, kH265Fu = 49;
} // namespace nal

/// What one H.264 (RFC 6184) or H.265 (RFC 7798) RTP payload carries: the types of its NAL
/// units, or for a fragment the fragmented unit's type and whether this piece starts it.
struct PayloadUnits {
    // Holds one entry for a single unit or a fragment, and one per contained unit for an
    // aggregation packet, in packet order.
    std::vector<int> types;
    bool aggregated = false;
    bool fragment = false;
    bool fragmentStart = false;
};

std::optional<PayloadUnits> ReadPayloadUnits(std::span<const uint8_t> payload, Codec codec)
{
    const bool h265 = codec == Codec::H265;
    // The type sits in different bits of the first byte: 0x67 is type 7 in H.264, and 0x40 is type
    // 32 in H.265. The H.265 unit header has a second byte, which is read below only to get past
    // it.
    const auto typeOf = [h265](uint8_t first) { return h265 ? (first >> 1) & 0x3F : first & 0x1F; };
    ByteReader reader(payload);
    uint8_t first = 0;
    uint8_t second = 0;
    if (!reader.ReadU8(first) || (h265 && !reader.ReadU8(second)))
        return std::nullopt;
    PayloadUnits units;
    const int type = typeOf(first);
    if (type == (h265 ? nal::kH265Ap : nal::kH264StapA)) {
        // Aggregation: a 16-bit size before each unit.
        units.aggregated = true;
        uint16_t size = 0;
        uint8_t header = 0;
        while (reader.ReadU16(size)) {
            // The size covers the unit's header, so the header is only peeked at before the whole
            // unit is skipped. An empty or cut-off unit makes the entire payload unreadable,
            // because nothing after it could be located.
            if (size == 0 || !reader.PeekAt(reader.Offset(), header) || !reader.Skip(size))
                return std::nullopt;
            units.types.push_back(typeOf(header));
        }
        // Succeeds only if the units used up the payload exactly, so stray bytes at the end show
        // up as a test failure in Pictures.
        return reader.Remaining() == 0 ? std::optional(units) : std::nullopt;
    }
    if (type == (h265 ? nal::kH265Fu : nal::kH264FuA)) {
        // The FU header: start bit, end bit, then the unit's type (6 bits in H.265, 5 in H.264).
        uint8_t fu = 0;
        if (!reader.ReadU8(fu))
            return std::nullopt;
        units.fragment = true;
        // Only the first fragment has this bit set. Tests use it to count a fragmented slice once,
        // however many packets it takes.
        units.fragmentStart = (fu & 0x80) != 0;
        units.types.push_back(h265 ? fu & 0x3F : fu & 0x1F);
        return units;
    }
    units.types.push_back(type);
    return units;
}

bool IsParameterSet(int type, Codec codec)
{
    // The three H.265 types are the consecutive numbers 32 to 34, so a range check is enough.
    // H.264 has only two kinds, 7 and 8.
    return codec == Codec::H265 ? type >= nal::kH265Vps && type <= nal::kH265Pps
                                : type == nal::kH264Sps || type == nal::kH264Pps;
}

bool IsIdrSlice(int type, Codec codec)
{
    return codec == Codec::H265 ? type == nal::kH265IdrWRadl || type == nal::kH265IdrNLp : type == nal::kH264Idr;
}

bool IsSlice(int type, Codec codec)
{
    // H.265 keeps the types below 32 for picture data, and H.264 uses 1 to 5. IDR slices are
    // included in both.
    return codec == Codec::H265 ? type < nal::kH265Vps : type >= nal::kH264Slice && type <= nal::kH264Idr;
}

/// Units that belong to no picture: parameter sets, SEI, access unit delimiters.
bool IsNonPicture(int type, Codec codec)
{
    static const std::set<int> h264{6, 7, 8, 9};
    static const std::set<int> h265{32, 33, 34, 35, 39, 40};
    return (codec == Codec::H265 ? h265 : h264).count(type) > 0;
}

/// The packets of one picture (one RTP time stamp), in arrival order, with their units.
struct Picture {
    uint32_t timestamp = 0;
    // The pointers lead into the packet vector given to Pictures. That vector must outlive the
    // picture and must not grow in the meantime.
    std::vector<std::pair<const RtpPacket*, PayloadUnits>> packets;

    bool Has(const std::function<bool(int)>& unit) const
    {
        // A fragment reports the type of the unit it belongs to, so any piece of an IDR slice is
        // enough for a match, not just the first.
        return std::any_of(packets.begin(), packets.end(), [&](const auto& p) {
            return std::any_of(p.second.types.begin(), p.second.types.end(), unit);
        });
    }
};

/// Groups packets by time stamp. The first picture (maybe joined late) and the last (maybe
/// incomplete) are left out; a payload that cannot be read fails the test.
std::vector<Picture> Pictures(const std::vector<RtpPacket>& packets, Codec codec)
{
    std::vector<Picture> pictures;
    for (const auto& packet : packets) {
        auto units = ReadPayloadUnits(packet.payload, codec);
        EXPECT_TRUE(units.has_value()) << "unreadable payload in packet " << packet.sequence;
        if (!units)
            continue;
        // A new picture starts whenever the time stamp differs from that of the previous packet,
        // so the packets must come in arrival order. With time stamps 100, 100, 200, 300, 300 the
        // groups are 100, 200 and 300, and only 200 is returned.
        if (pictures.empty() || pictures.back().timestamp != packet.timestamp)
            pictures.push_back({packet.timestamp, {}});
        pictures.back().packets.emplace_back(&packet, *units);
    }
    // The result leaves out both ends, so fewer than two groups cannot give a valid range. Exactly
    // two give an empty one.
    if (pictures.size() < 2)
        return {};
    return {pictures.begin() + 1, pictures.end() - 1};
}

size_t KeyFrames(const std::vector<RtpPacket>& packets, Codec codec)
{
    // Works everything out afresh on each call, which lets it serve as the condition of
    // ReceiveUntil. Because Pictures leaves out the last group, a key frame counts only after a
    // packet of a later picture has arrived.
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
std::vector<uint8_t> CompoundReceiverReport(uint32_t reporter, const ReportBlock& block)
{
    std::vector<uint8_t> out;
    // The three helpers build on each other and write the high byte first, as network order
    // demands. The casts cut off higher bits, so callers may pass values wider than the field.
    const auto u8 = [&](uint32_t v) { out.push_back(static_cast<uint8_t>(v)); };
    const auto u16 = [&](uint32_t v) { u8(v >> 8); u8(v); };
    const auto u32 = [&](uint32_t v) { u16(v >> 16); u16(v); };
    // RR: V=2, RC=1, PT=201, length 7 words after the first.
    u8(0x81); u8(201); u16(7); u32(reporter);
    u32(block.ssrc);
    // The loss count goes out as 24 bits in two's complement, one byte and then two. -3 becomes
    // 0xFFFFFFFD, of which FF, FF and FD are sent.
    u8(block.fraction); u8(static_cast<uint32_t>(block.lost) >> 16); u16(static_cast<uint32_t>(block.lost));
    u32(block.highest); u32(block.jitter); u32(block.lsr); u32(block.dlsr);
    // SDES: one chunk (SSRC, CNAME "vs", end of items padded to 32 bits), 3 words after the first.
    u8(0x81); u8(202); u16(3); u32(reporter);
    // Item type 1 is CNAME and 2 is the length of its text. The four zero bytes that follow end
    // the item list and keep the chunk at a multiple of 32 bits. Together with the 32-byte report
    // the packet has 48 bytes.
    u8(1); u8(2); u8('v'); u8('s');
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

RawMjpeg FetchRawMjpeg(const std::string& url, size_t parts)
{
    struct Sink {
        CURL* curl;
        size_t wanted;
        RawMjpeg result;
        static size_t Write(char* bytes, size_t size, size_t count, void* self)
        {
            auto* sink = static_cast<Sink*>(self);
            if (sink->result.body.size() + size * count > kMaxBodyBytes)
                return 0;
            sink->result.body.append(bytes, size * count);
            // The response headers are complete before the first body bytes arrive, so the
            // boundary can be read here. An answer without one, such as an error page, is ended at
            // once with an empty boundary.
            if (sink->result.boundary.empty()) {
                char* type = nullptr;
                curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_TYPE, &type);
                const std::string text = type ? type : "";
                const size_t at = text.find("boundary=");
                if (at == std::string::npos)
                    return 0;
                // 9 is the length of "boundary=". The rest of the header value is taken as it
                // stands, so the boundary has to be its last parameter.
                sink->result.boundary = text.substr(at + 9);
            }
            const auto seen = static_cast<size_t>(Count(sink->result.body, "--" + sink->result.boundary + "\r\n"));
            // One boundary line more than the wanted parts is required, because a part without a
            // length ends only where the next one begins. For three parts the transfer stops when
            // the fourth line has been seen.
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
    // The status has to be read before the handle is freed. The result of curl_easy_perform is
    // ignored, because a successful fetch ends with an abort from the callback.
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &sink.result.status);
    curl_easy_cleanup(sink.curl);
    return sink.result;
}

class TestCamTest : public ::testing::Test {
protected:
    // Global setup of libcurl runs once, before any test of the suite starts threads that use it.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
};

TEST_F(TestCamTest, AnswersOptionsWithoutLoginAndDescribesH264)
{
    TestCam cam;
    // A null user makes this client anonymous, which shows that the camera answers OPTIONS before
    // any login. DESCRIBE needs the second client with the default login.
    RtspClient client(cam.RtspUrl(), nullptr, nullptr);
    ASSERT_EQ(client.Options(), CURLE_OK);
    EXPECT_EQ(client.Status(), 200);

    RtspClient login(cam.RtspUrl());
    ASSERT_EQ(login.Describe(), CURLE_OK);
    ASSERT_EQ(login.Status(), 200);
    const std::string& sdp = login.Body();
    // Port 0 in the media line means that the description fixes no port; the transport is agreed
    // on later, in SETUP.
    EXPECT_NE(sdp.find("m=video 0 RTP/AVP 96"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:96 H264/90000"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("sprop-parameter-sets="), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=control:stream=0"), std::string::npos) << sdp;
    EXPECT_EQ(login.Header("Content-Base"),
              "rtsp://127.0.0.1:" + std::to_string(cam.rtspPort()) + "/tarn-media/media.amp/");
}

TEST_F(TestCamTest, DescribesJpegOnPayloadType26)
{
    TestCam cam;
    RtspClient client(cam.RtspUrl("videocodec=jpeg"));
    ASSERT_EQ(client.Describe(), CURLE_OK);
    ASSERT_EQ(client.Status(), 200);
    // 26 is the fixed RTP payload type for JPEG, whereas H.264 uses 96 from the dynamic range and
    // needs its rtpmap line to be understood.
    EXPECT_NE(client.Body().find("m=video 0 RTP/AVP 26"), std::string::npos) << client.Body();
    EXPECT_NE(client.Body().find("a=rtpmap:26 JPEG/90000"), std::string::npos) << client.Body();
}

TEST_F(TestCamTest, SharesOneMediaPerDistinctStreamParameters)
{
    TestCam cam;
    const auto describe = [&](const std::string& query) {
        auto client = std::make_unique<RtspClient>(cam.RtspUrl(query));
        EXPECT_EQ(client->Describe(), CURLE_OK);
        return client;
    };
    // Takes the text from "a=ssrc:" up to the next space. The same SSRC in two descriptions shows
    // that both clients were given the same media, and an empty string means that the line was
    // missing.
    const auto ssrcOf = [](const RtspClient& client) {
        const size_t at = client.Body().find("a=ssrc:");
        return at == std::string::npos ? std::string() : client.Body().substr(at, client.Body().find(' ', at) - at);
    };
    // Held open together, so the first media is still alive when the others ask.
    auto first = describe("videocodec=h264&resolution=320x240");
    // The additional audio=0 must not count as a difference, so this one shares the first media.
    // The changed resolution in the next request must lead to a media of its own.
    auto same = describe("videocodec=h264&resolution=320x240&audio=0");
    auto other = describe("videocodec=h264&resolution=160x120");
    ASSERT_FALSE(ssrcOf(*first).empty()) << first->Body();
    EXPECT_EQ(ssrcOf(*same), ssrcOf(*first));
    EXPECT_NE(ssrcOf(*other), ssrcOf(*first));
}

TEST_F(TestCamTest, LoginIsRequiredForDescribe)
{
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        long methods;
        long status;
    };
    const Case cases[] = {
        {"no login", nullptr, nullptr, CURLAUTH_BASIC, 401},
        {"wrong password", TestCam::kUser, "wrong", CURLAUTH_BASIC | CURLAUTH_DIGEST, 401},
        {"wrong user", "admin", TestCam::kPassword, CURLAUTH_DIGEST, 401},
        {"basic", TestCam::kUser, TestCam::kPassword, CURLAUTH_BASIC, 200},
        {"digest", TestCam::kUser, TestCam::kPassword, CURLAUTH_DIGEST, 200},
    };
    TestCam cam;
    for (const Case& c : cases) {
        RtspClient client(cam.RtspUrl(), c.user, c.password, c.methods);
        // A refused login is still a complete RTSP answer, so the request succeeds and only the
        // status tells the cases apart.
        ASSERT_EQ(client.Describe(), CURLE_OK) << c.name;
        EXPECT_EQ(client.Status(), c.status) << c.name;
    }
    TestCam open({"--no-auth"});
    RtspClient anonymous(open.RtspUrl(), nullptr, nullptr);
    ASSERT_EQ(anonymous.Describe(), CURLE_OK);
    EXPECT_EQ(anonymous.Status(), 200);
}

// Frame rate shows exactly in the RTP time stamps, the key frame interval in the distance
// between IDR pictures and the JPEG size in the RTP/JPEG header (units of 8 pixels).
TEST_F(TestCamTest, InterleavedStreamHonoursQueryParameters)
{
    struct Case {
        const char* query;
        uint8_t payloadType;
        // The RTP clock runs at 90000 Hz, so the step is 90000 divided by the frame rate: 9000 at
        // 10 fps, 3600 at 50/2 = 25 fps and 18000 at 5 fps.
        uint32_t timestampStep;
        int keyFrameInterval;  // 0: not checked
        int width, height;     // 0: not checked
    };
    const Case cases[] = {
        {"videocodec=h264&resolution=320x240&fps=10&videokeyframeinterval=4&videobitrate=300", 96, 9000, 4, 0, 0},
        {"videocodec=h264&resolution=160x120&fps=50/2", 96, 3600, 25, 0, 0},
        {"videocodec=jpeg&resolution=320x240&fps=5&compression=50", 26, 18000, 0, 320, 240},
    };
    TestCam cam;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        RtspClient client(cam.RtspUrl(c.query));
        ASSERT_NO_FATAL_FAILURE(client.Start());
        // Enough for two IDR pictures of the longest interval above.
        const size_t frames = c.keyFrameInterval ? 2 * c.keyFrameInterval + 2 : 4;
        // Counts distinct time stamps, since one frame may take several packets. With an interval
        // of 25 the limit is 2 * 25 + 2 = 52 and the wait ends at the 53rd frame, which leaves
        // room for two IDR pictures wherever the client joined.
        const auto enoughFrames = [&] {
            std::set<uint32_t> seen;
            for (const auto& p : client.Rtp())
                seen.insert(p.timestamp);
            return seen.size() > frames;
        };
        ASSERT_TRUE(client.ReceiveUntil(enoughFrames));
        std::vector<uint32_t> timestamps;
        std::vector<size_t> idrFrames;
        for (const auto& p : client.Rtp()) {
            ASSERT_EQ(p.payloadType, c.payloadType);
            if (timestamps.empty() || timestamps.back() != p.timestamp)
                timestamps.push_back(p.timestamp);
            // Records the index of the frame, not of the packet. The second condition keeps a
            // picture with several matching packets, for example one with more than one slice,
            // from being entered twice.
            if (StartsIdr(p.payload) && (idrFrames.empty() || idrFrames.back() != timestamps.size() - 1))
                idrFrames.push_back(timestamps.size() - 1);
            if (c.width) {
                // RTP/JPEG header: width and height in units of 8 pixels at offsets 6 and 7.
                ByteReader jpegHeader(p.payload);
                uint8_t width = 0;
                uint8_t height = 0;
                // Peeks at the two size bytes: 40 stands for 320 pixels and 30 for 240.
                ASSERT_TRUE(jpegHeader.PeekAt(6, width) && jpegHeader.PeekAt(7, height));
                EXPECT_EQ(width * 8, c.width);
                EXPECT_EQ(height * 8, c.height);
            }
        }
        // The subtraction is unsigned, so the step comes out right even when the 32-bit time stamp
        // wraps between two frames.
        for (size_t i = 1; i < timestamps.size(); ++i)
            EXPECT_EQ(timestamps[i] - timestamps[i - 1], c.timestampStep) << "frame " << i;
        if (c.keyFrameInterval) {
            ASSERT_GE(idrFrames.size(), 2u);
            for (size_t i = 1; i < idrFrames.size(); ++i)
                EXPECT_EQ(idrFrames[i] - idrFrames[i - 1], static_cast<size_t>(c.keyFrameInterval));
        }
        EXPECT_EQ(client.Teardown(), CURLE_OK);
    }
    // One session per case must have started and, after the TEARDOWN, ended.
    EXPECT_TRUE(cam.WaitForSessions(3, 3, 3s)) << cam.Output();
}

TEST_F(TestCamTest, UdpUnicastDeliversToClientPorts)
{
    TestCam cam;
    UdpPair udp;
    ASSERT_NE(udp.RtpPort(), 0);
    RtspClient client(cam.RtspUrl("resolution=320x240"));
    ASSERT_NO_FATAL_FAILURE(client.Start("RTP/AVP;unicast;client_port=" + udp.ClientPorts()));
    const auto packets = udp.Receive(20, kReceiveTimeout);
    ASSERT_GE(packets.size(), 20u);
    EXPECT_EQ(packets.front().payloadType, 96);
    // Both ends are on the loopback interface, so no gap in the sequence numbers is expected even
    // over UDP.
    EXPECT_TRUE(MissingSequences(packets).empty());
    EXPECT_EQ(client.Teardown(), CURLE_OK);
    EXPECT_TRUE(cam.WaitForSessions(1, 1, 3s)) << cam.Output();
}

TEST_F(TestCamTest, SessionLinesCountConcurrentStreams)
{
    constexpr int kClients = 3;
    // The camera is declared outside the inner block because it has to outlive the clients. Their
    // destructors at the end of that block drop the connections, and only then are ended sessions
    // expected.
    TestCam cam;
    {
        std::vector<std::unique_ptr<RtspClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<RtspClient>(cam.RtspUrl()));
            ASSERT_NO_FATAL_FAILURE(clients.back()->Start());
        }
        EXPECT_TRUE(cam.WaitForSessions(kClients, 0, 3s));
        EXPECT_EQ(cam.SessionsEnded(), 0);
        // Clients that go away without TEARDOWN end their sessions too.
    }
    EXPECT_TRUE(cam.WaitForSessions(kClients, kClients, 5s)) << cam.Output();
    EXPECT_EQ(cam.SessionsStarted(), kClients);
}

TEST_F(TestCamTest, AcceptsRenewStreamParameter)
{
    TestCam cam;
    RtspClient client(cam.RtspUrl());
    ASSERT_NO_FATAL_FAILURE(client.Start());
    ASSERT_EQ(client.SetParameter("Renew-Stream: yes\r\n"), CURLE_OK);
    EXPECT_EQ(client.Status(), 200);
    // The stream must go on after the parameter was set, so the status alone is not enough.
    EXPECT_TRUE(client.ReceiveRtp(10));
}

TEST_F(TestCamTest, MjpegPartsCarryWholeJpegImages)
{
    TestCam cam;
    for (long methods : {CURLAUTH_BASIC, CURLAUTH_DIGEST}) {
        const MjpegResult result = FetchMjpeg(cam.MjpegUrl("resolution=320x240&fps=10"), 3, TestCam::kUser,
                                              TestCam::kPassword, methods);
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.contentType.rfind("multipart/x-mixed-replace; boundary=", 0), 0u) << result.contentType;
        ASSERT_EQ(result.parts.size(), 3u);
        for (const Part& part : result.parts) {
            ASSERT_GE(part.image.size(), 4u);
            // The length in the part header must match what was cut out, and the image must run
            // from the JPEG start marker FF D8 to the end marker FF D9. A wrong length would shift
            // the cut and break one of these checks.
            EXPECT_EQ(static_cast<long>(part.image.size()), part.contentLength);
            EXPECT_EQ(part.image.substr(0, 2), "\xFF\xD8");
            EXPECT_EQ(part.image.substr(part.image.size() - 2), "\xFF\xD9");
            EXPECT_EQ(JpegSize(Bytes(part.image)), std::make_pair(320, 240));
        }
    }
    EXPECT_EQ(FetchMjpeg(cam.MjpegUrl(), 1, nullptr, nullptr).status, 401);
    EXPECT_EQ(FetchMjpeg(cam.MjpegUrl(), 1, TestCam::kUser, "wrong").status, 401);
    // Only the two accepted transfers, one per login scheme, are expected as sessions. Both have
    // ended, because the client stopped once it had its three parts.
    EXPECT_TRUE(cam.WaitForSessions(2, 2, 3s)) << cam.Output();
}

TEST_F(TestCamTest, DropEveryLosesExactlyEveryNthPacket)
{
    constexpr int kEvery = 5;
    TestCam cam({"--drop-every", std::to_string(kEvery)});
    RtspClient client(cam.RtspUrl("resolution=320x240"));
    ASSERT_NO_FATAL_FAILURE(client.Start());
    ASSERT_TRUE(client.ReceiveRtp(60));
    const auto missing = MissingSequences(client.Rtp());
    // With every fifth packet lost, 60 received packets span about 14 gaps, so asking for five
    // leaves a wide margin and still guarantees that the loop below compares something.
    ASSERT_GE(missing.size(), 5u);
    for (size_t i = 1; i < missing.size(); ++i)
        EXPECT_EQ(static_cast<uint16_t>(missing[i] - missing[i - 1]), kEvery);
}

TEST_F(TestCamTest, StallStopsMediaOnAnOpenConnectionThenResumes)
{
    TestCam cam({"--stall-after", "1", "--stall-for", "1.5"});
    RtspClient client(cam.RtspUrl("resolution=160x120"));
    ASSERT_NO_FATAL_FAILURE(client.Start());
    // Until a packet arrives well after the silence; each RECEIVE waits through the stall.
    ASSERT_TRUE(WaitFor(
        [&] {
            // A failed RECEIVE ends the wait by reporting success. The checks after the loop then
            // fail with a clearer message, since the packets do not cover the required time.
            if (!client.ReceiveRtp(client.Rtp().size() + 1))
                return true;
            return client.Rtp().back().arrival - client.Rtp().front().arrival > 3s;
        },
        8s));
    const auto& packets = client.Rtp();
    // Looks for the largest gap between neighbouring packets. It has to lie around the 1.5 seconds
    // of the switch, with wide bounds for a slow machine. The total span of more than 3 seconds
    // exceeds the 1 + 1.5 seconds up to the end of the stall, so media must have come back.
    Clock::duration longestSilence{};
    for (size_t i = 1; i < packets.size(); ++i)
        longestSilence = std::max(longestSilence, packets[i].arrival - packets[i - 1].arrival);
    EXPECT_GT(longestSilence, 1s);
    EXPECT_LT(longestSilence, 3s);
    EXPECT_GT(packets.back().arrival - packets.front().arrival, 3s) << "media did not resume";
    // No number may be missing, so the stall pauses the sequence rather than throwing packets
    // away.
    EXPECT_TRUE(MissingSequences(packets).empty());
}

TEST_F(TestCamTest, CloseAfterEndsTheConnection)
{
    TestCam cam({"--close-after", "1.5"});
    const auto opened = Clock::now();
    RtspClient client(cam.RtspUrl("resolution=160x120"));
    ASSERT_NO_FATAL_FAILURE(client.Start());
    // The packet count is far beyond what can arrive, so the wait is meant to end through the
    // closed connection. The time bounds below tell that apart from a stream that simply ran on.
    EXPECT_FALSE(client.ReceiveRtp(100000, 6s));
    const auto closedAfter = Clock::now() - opened;
    EXPECT_GT(closedAfter, 1s);
    EXPECT_LT(closedAfter, 4s);
    EXPECT_FALSE(client.Rtp().empty());
    EXPECT_TRUE(cam.WaitForSessions(1, 1, 3s)) << cam.Output();
}

TEST_F(TestCamTest, StatusSwitchesAnswerWithTheGivenCode)
{
    {
        TestCam cam({"--describe-status", "404"});
        RtspClient client(cam.RtspUrl());
        ASSERT_EQ(client.Options(), CURLE_OK);
        // The switch touches DESCRIBE only, so OPTIONS on the same camera still has to succeed.
        EXPECT_EQ(client.Status(), 200);
        ASSERT_EQ(client.Describe(), CURLE_OK);
        EXPECT_EQ(client.Status(), 404);
    }
    {
        TestCam cam({"--status", "500"});
        RtspClient client(cam.RtspUrl());
        ASSERT_EQ(client.Options(), CURLE_OK);
        EXPECT_EQ(client.Status(), 500);
        // A second client gives DESCRIBE a connection of its own, independent of what the camera
        // did with the first one after the error.
        RtspClient again(cam.RtspUrl());
        ASSERT_EQ(again.Describe(), CURLE_OK);
        EXPECT_EQ(again.Status(), 500);
        EXPECT_EQ(FetchMjpeg(cam.MjpegUrl(), 1).status, 500);
        EXPECT_EQ(cam.SessionsStarted(), 0);
    }
}

TEST_F(TestCamTest, RefuseHangsUpOnEveryClient)
{
    TestCam cam({"--refuse"});
    for (int i = 0; i < 2; ++i) {  // the camera stays up after hanging up
        RtspClient client(cam.RtspUrl());
        // Hanging up without an answer shows as a libcurl error, unlike the status switches, where
        // the request succeeds and carries a code.
        EXPECT_NE(client.Options(), CURLE_OK);
        EXPECT_NE(FetchMjpeg(cam.MjpegUrl(), 1).code, CURLE_OK);
    }
    EXPECT_EQ(cam.SessionsStarted(), 0);
}

TEST_F(TestCamTest, UdpSessionExpiresAfterAnnouncedTimeout)
{
    TestCam cam({"--session-timeout", "2"});
    UdpPair udp;
    ASSERT_NE(udp.RtpPort(), 0);
    RtspClient client(cam.RtspUrl("resolution=160x120"));
    ASSERT_NO_FATAL_FAILURE(client.Start("RTP/AVP;unicast;client_port=" + udp.ClientPorts()));
    // Start ends with PLAY and each request clears the headers, so this is the Session header of
    // the PLAY answer.
    EXPECT_NE(client.Header("Session").find(";timeout=2"), std::string::npos) << client.Header("Session");
    const auto played = Clock::now();
    // The client sends nothing after PLAY, so the session has to run out by itself. The check that
    // follows makes sure it did not end at once.
    ASSERT_TRUE(cam.WaitForSessions(1, 1, 6s)) << cam.Output();
    EXPECT_GT(Clock::now() - played, 1s);
    // The connection stays open; only the media stops.
    udp.Receive(1000, 300ms);
    // The call before this one empties the socket of datagrams that were sent before the session
    // ended. Only then does half a second without a packet prove that the media has stopped.
    EXPECT_TRUE(udp.Receive(1, 500ms).empty());
}


TEST_F(TestCamTest, MulticastReachesAClientInAnotherNamespace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    MulticastNamespaces namespaces("vst");
    ASSERT_TRUE(namespaces.ok);
    TestCam::Options options;
    options.bind = MulticastNamespaces::kCameraAddress;
    options.prefix = {"ip", "netns", "exec", namespaces.camera};
    options.args = {"--multicast-iface", MulticastNamespaces::kCameraInterface};
    TestCam cam(options);

    // The client runs on a thread of its own that moves into the client namespace; sockets it
    // opens afterwards live there.
    std::string transport;
    std::vector<RtpPacket> packets;
    // The worker notes its error here because a fatal assertion would only leave the thread's
    // function. The test thread checks the text after the join, when nothing writes to these
    // variables any more.
    std::string failure;
    std::thread worker([&] {
        const std::string path = "/run/netns/" + namespaces.client;
        const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only the calling thread, which is why the client needs one of its own. The
        // test thread stays in its original namespace and there is nothing to switch back. The
        // descriptor may be closed once the switch is done.
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            failure = "cannot enter " + path;
            if (ns >= 0)
                close(ns);
            return;
        }
        close(ns);
        RtspClient rtsp(cam.RtspUrl());
        if (rtsp.Describe() != CURLE_OK || rtsp.Setup("RTP/AVP;multicast") != CURLE_OK || rtsp.Status() != 200) {
            failure = "SETUP failed with status " + std::to_string(rtsp.Status());
            return;
        }
        // Has to be copied before PLAY, which clears the headers.
        transport = rtsp.Header("Transport");
        char group[64] = {};
        int port = 0;
        const size_t destination = transport.find("destination=");
        const size_t ports = transport.find(";port=");
        // The width of 63 leaves room for the terminating zero in the 64-byte buffer, and the set
        // admits only digits and dots, so reading stops at the semicolon after the address.
        if (destination == std::string::npos || ports == std::string::npos ||
            std::sscanf(transport.c_str() + destination, "destination=%63[0-9.]", group) != 1 ||
            std::sscanf(transport.c_str() + ports, ";port=%d", &port) != 1) {
            failure = "no group in Transport: " + transport;
            return;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        ip_mreq join{};
        inet_pton(AF_INET, group, &join.imr_multiaddr);
        inet_pton(AF_INET, MulticastNamespaces::kClientAddress, &join.imr_interface);
        // Binding and joining the group come before PLAY, so the socket is ready when the first
        // packets are sent. The local address is left at zero, which accepts datagrams for the
        // group on that port.
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
            failure = "cannot join " + std::string(group);
        } else if (rtsp.Play() != CURLE_OK || rtsp.Status() != 200) {
            failure = "PLAY failed";
        } else {
            packets = UdpPair::ReceiveOn(fd, 20, kReceiveTimeout);
            rtsp.Teardown();
        }
        close(fd);
    });
    // After this point the strings and packets filled by the worker can be read without a lock.
    worker.join();
    ASSERT_TRUE(failure.empty()) << failure << "\n" << cam.Output();
    EXPECT_NE(transport.find("multicast"), std::string::npos) << transport;
    ASSERT_GE(packets.size(), 20u);
    EXPECT_EQ(packets.front().payloadType, 96);
}


// Camera habits: each switch is checked on the wire, with libcurl and the readers above.

TEST_F(TestCamTest, AggregateModesPackParameterSetsAndKeyFrameSlices)
{
    struct Case {
        const char* mode;
        bool parameterSetsAggregated;  // in one STAP-A / AP
        bool keyFrameAggregated;       // the IDR slice in that same packet, not fragmented
    };
    const Case cases[] = {{"none", false, false}, {"params", true, false}, {"all", true, true}};
    for (const Case& c : cases) {
        TestCam cam({"--aggregate", c.mode});
        for (const auto& [codec, name] : {std::pair{Codec::H264, "h264"}, std::pair{Codec::H265, "h265"}}) {
            SCOPED_TRACE(std::string(c.mode) + " " + name);
            RtspClient client(cam.RtspUrl(std::string("videocodec=") + name + "&resolution=320x240&videokeyframeinterval=5"));
            ASSERT_NO_FATAL_FAILURE(client.Start());
            ASSERT_TRUE(client.ReceiveUntil([&] { return KeyFrames(client.Rtp(), codec) >= 2; }));
            for (const Picture& picture : Pictures(client.Rtp(), codec)) {
                // The aggregate modes are judged on key pictures alone, because only those have
                // parameter sets and an IDR slice to pack together.
                if (!picture.Has([&](int t) { return IsIdrSlice(t, codec); }))
                    continue;
                bool parameterSetsTogether = false;
                bool idrAggregated = false;
                bool idrFragmented = false;
                for (const auto& [packet, units] : picture.packets) {
                    if (units.aggregated) {
                        std::set<int> sets;
                        std::copy_if(units.types.begin(), units.types.end(), std::inserter(sets, sets.end()),
                                     [&](int t) { return IsParameterSet(t, codec); });
                        // H.265 needs three kinds of parameter set and H.264 two. The std::set
                        // removes repeats, so the same SPS twice does not pass for a full group.
                        const bool allSets = sets.size() == (codec == Codec::H265 ? 3u : 2u);
                        parameterSetsTogether |= allSets;
                        idrAggregated |= allSets && std::any_of(units.types.begin(), units.types.end(),
                                                                [&](int t) { return IsIdrSlice(t, codec); });
                    }
                    // A fragment has exactly one entry in its types, so index 0 exists whenever
                    // the first condition holds.
                    idrFragmented |= units.fragment && units.fragmentStart && IsIdrSlice(units.types[0], codec);
                }
                EXPECT_EQ(parameterSetsTogether, c.parameterSetsAggregated) << "picture " << picture.timestamp;
                EXPECT_EQ(idrAggregated, c.keyFrameAggregated) << "picture " << picture.timestamp;
                // The IDR slice is either aggregated or fragmented, never sent as a plain single
                // unit. This relies on a 320x240 key frame being too large for one packet unless
                // the mode is "all".
                EXPECT_EQ(idrFragmented, !c.keyFrameAggregated) << "picture " << picture.timestamp;
            }
        }
    }
}

// Low-latency H.265 as cameras send it: one slice per picture, an IDR picture every
// videokeyframeinterval pictures, VPS, SPS and PPS in band before each and in the SDP.
TEST_F(TestCamTest, ServesH265WithParameterSetsBeforeEveryIdr)
{
    constexpr int kKeyFrameInterval = 5;
    TestCam cam;
    RtspClient client(cam.RtspUrl("videocodec=h265&resolution=320x240&fps=25&videokeyframeinterval=5"));
    ASSERT_NO_FATAL_FAILURE(client.Start());
    const std::string& sdp = client.Sdp();
    EXPECT_NE(sdp.find("m=video 0 RTP/AVP 96"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:96 H265/90000"), std::string::npos) << sdp;
    for (const char* field : {"sprop-vps=", "sprop-sps=", "sprop-pps="})
        EXPECT_NE(sdp.find(field), std::string::npos) << field << "\n" << sdp;

    // Asks for three key frames although the later check needs two, and two are the least that
    // give a distance to compare.
    ASSERT_TRUE(client.ReceiveUntil([&] { return KeyFrames(client.Rtp(), Codec::H265) >= 3; }));
    const auto pictures = Pictures(client.Rtp(), Codec::H265);
    std::vector<size_t> idr;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Picture& picture = pictures[i];
        ASSERT_EQ(picture.packets.front().first->payloadType, 96);
        if (i > 0) {
            // At 25 fps the step is 90000 / 25 = 3600. A lost or split picture would show as a
            // different value.
            EXPECT_EQ(picture.timestamp - pictures[i - 1].timestamp, 3600u);
        }
        int slices = 0;
        for (const auto& [packet, units] : picture.packets) {
            for (int type : units.types)
                slices += IsSlice(type, Codec::H265) && (!units.fragment || units.fragmentStart);
        }
        // The count above adds one per whole slice and one per first fragment, so a slice spread
        // over many packets still counts as a single one.
        EXPECT_EQ(slices, 1) << "picture " << i;
        if (picture.Has([](int t) { return IsIdrSlice(t, Codec::H265); })) {
            idr.push_back(i);
            for (int set : {nal::kH265Vps, nal::kH265Sps, nal::kH265Pps})
                EXPECT_TRUE(picture.Has([set](int t) { return t == set; })) << "IDR picture " << i << " lacks " << set;
        }
    }
    ASSERT_GE(idr.size(), 2u);
    for (size_t i = 1; i < idr.size(); ++i)
        EXPECT_EQ(idr[i] - idr[i - 1], static_cast<size_t>(kKeyFrameInterval));
}

// Every packet that holds only parameter sets, SEI or delimiters carries the marker bit with the
// switch and never without it; the last packet of each picture carries it either way.
TEST_F(TestCamTest, MarkerOnParamsMarksPacketsWithoutPictureData)
{
    for (bool marking : {false, true}) {
        TestCam cam(marking ? std::vector<std::string>{"--marker-on-params"} : std::vector<std::string>{});
        for (const auto& [codec, name] : {std::pair{Codec::H264, "h264"}, std::pair{Codec::H265, "h265"}}) {
            SCOPED_TRACE(std::string(marking ? "marking " : "plain ") + name);
            RtspClient client(cam.RtspUrl(std::string("videocodec=") + name + "&resolution=320x240&videokeyframeinterval=5"));
            ASSERT_NO_FATAL_FAILURE(client.Start());
            ASSERT_TRUE(client.ReceiveUntil([&] { return KeyFrames(client.Rtp(), codec) >= 2; }));
            int nonPicturePackets = 0;
            for (const Picture& picture : Pictures(client.Rtp(), codec)) {
                for (size_t i = 0; i < picture.packets.size(); ++i) {
                    const auto& [packet, units] = picture.packets[i];
                    // A packet counts only if all of its units are outside the picture. One that
                    // aggregates parameter sets with a slice belongs to the picture and follows
                    // the ordinary rule.
                    const bool nonPicture = std::all_of(units.types.begin(), units.types.end(),
                                                        [&](int t) { return IsNonPicture(t, codec); });
                    nonPicturePackets += nonPicture;
                    const bool last = i + 1 == picture.packets.size();
                    // For a packet without picture data the switch alone decides. For the others
                    // the marker must be set on the last packet of the picture and on no earlier
                    // one.
                    EXPECT_EQ(packet->marker, nonPicture ? marking : last) << "packet " << packet->sequence;
                }
            }
            // Without this the test could pass on streams that held no such packet at all.
            EXPECT_GE(nonPicturePackets, 2);
        }
    }
}

TEST_F(TestCamTest, AudioFirstListsPcmuBeforeTheVideo)
{
    TestCam cam({"--audio-first"});
    RtspClient video(cam.RtspUrl("resolution=320x240"));
    // Media index 1 makes Setup take the control of the second m= line, which is the video here. A
    // client that always used the first media would end up with sound.
    ASSERT_NO_FATAL_FAILURE(video.Start("RTP/AVP/TCP;unicast;interleaved=0-1", 1));
    const std::string& sdp = video.Sdp();
    const size_t audio = sdp.find("m=audio 0 RTP/AVP 0\r\n");
    const size_t videoMedia = sdp.find("m=video 0 RTP/AVP 96\r\n");
    ASSERT_NE(audio, std::string::npos) << sdp;
    ASSERT_NE(videoMedia, std::string::npos) << sdp;
    EXPECT_LT(audio, videoMedia);
    EXPECT_NE(sdp.find("a=rtpmap:0 PCMU/8000"), std::string::npos) << sdp;
    // The search starts at the audio line and must succeed before the video line, which ties
    // stream=0 to the audio.
    EXPECT_LT(sdp.find("a=control:stream=0", audio), videoMedia) << sdp;
    EXPECT_GT(sdp.find("a=control:stream=1", videoMedia), videoMedia) << sdp;
    ASSERT_TRUE(video.ReceiveRtp(20));
    EXPECT_EQ(video.Rtp().front().payloadType, 96);

    RtspClient sound(cam.RtspUrl("resolution=320x240"));
    ASSERT_NO_FATAL_FAILURE(sound.Start("RTP/AVP/TCP;unicast;interleaved=0-1", 0));
    ASSERT_TRUE(sound.ReceiveRtp(5));
    EXPECT_EQ(sound.Rtp().front().payloadType, 0);
}

TEST_F(TestCamTest, InterleavedBaseAnswersAndUsesItsOwnChannels)
{
    TestCam cam({"--interleaved-base", "20", "--log-rtcp"});
    RtspClient client(cam.RtspUrl("resolution=160x120"));
    ASSERT_NO_FATAL_FAILURE(client.Start("RTP/AVP/TCP;unicast;interleaved=0-1"));
    EXPECT_NE(client.SetupAnswer().find("interleaved=20-21"), std::string::npos) << client.SetupAnswer();
    // The client asked for channels 0-1 but has to follow the answer. ReceiveRtp below counts
    // packets on channel 20 only, and no frame may arrive on channel 0.
    ASSERT_EQ(client.RtpChannel(), 20);
    ASSERT_TRUE(client.ReceiveRtp(20));
    EXPECT_EQ(client.ChannelFrames().count(0), 0u);
    // The camera reads the client's RTCP on 21 as well.
    const auto report = CompoundReceiverReport(0x5A5A5A5A, {client.Rtp().front().ssrc, 0, 0, 1, 0, 0, 0});
    ASSERT_TRUE(client.SendInterleaved(21, report));
    EXPECT_TRUE(cam.WaitForLine("testcam: rr session=" + client.SessionId() + " ", 3s)) << cam.Output();
}

TEST_F(TestCamTest, ContentBaseStylesShapeTheDescribeAnswer)
{
    struct Case {
        const char* style;
        const char* contentBase;  // after rtsp://127.0.0.1:PORT; nullptr: no header
        const char* control;      // the media's control; PORT stands for the port
    };
    const Case cases[] = {
        {"default", "/tarn-media/media.amp/", "stream=0"},
        {"none", nullptr, "stream=0"},
        {"no-slash", "/tarn-media/media.amp", "stream=0"},
        {"absolute", "/tarn-media/media.amp/", "rtsp://127.0.0.1:PORT/tarn-media/media.amp/stream=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        TestCam cam({"--content-base", c.style});
        const std::string root = "rtsp://127.0.0.1:" + std::to_string(cam.rtspPort());
        // Without Content-Base a client joins the control to the request URL, so this one has
        // no query string (GStreamer would not find the stream behind one).
        RtspClient client(cam.RtspUrl(""));
        ASSERT_NO_FATAL_FAILURE(client.Start());
        std::string control = c.control;
        // Only the "absolute" style has the placeholder. The port is known only after the camera
        // has started, so it cannot stand in the table.
        if (const size_t port = control.find("PORT"); port != std::string::npos)
            control.replace(port, 4, std::to_string(cam.rtspPort()));
        EXPECT_NE(client.Sdp().find("\r\na=control:" + control + "\r\n"), std::string::npos) << client.Sdp();
        // A separate client is needed because the first one has already sent SETUP and PLAY, and
        // the headers of its DESCRIBE answer are gone.
        RtspClient describe(cam.RtspUrl(""));
        ASSERT_EQ(describe.Describe(), CURLE_OK);
        // A missing header reads as an empty string, which is the expected value for the "none"
        // style.
        EXPECT_EQ(describe.Header("Content-Base"), c.contentBase ? root + c.contentBase : "");
        EXPECT_TRUE(client.ReceiveRtp(10));
    }
}

// Over TCP and UDP, sessions that send nothing are dropped after the time-out with their
// connection; a GET_PARAMETER or an RTCP report from the client keeps a session alive.
TEST_F(TestCamTest, StrictLivenessDropsOnlySilentSessions)
{
    enum class KeepAlive { None, GetParameter, Rtcp };
    struct Case {
        const char* name;
        bool udp;
        KeepAlive keepAlive;
    };
    const Case cases[] = {
        {"tcp silent", false, KeepAlive::None},      {"tcp GET_PARAMETER", false, KeepAlive::GetParameter},
        {"tcp RTCP", false, KeepAlive::Rtcp},        {"udp silent", true, KeepAlive::None},
        {"udp GET_PARAMETER", true, KeepAlive::GetParameter}, {"udp RTCP", true, KeepAlive::Rtcp},
    };
    constexpr auto kWatch = 4500ms;  // more than twice the time-out
    // Well below the time-out of 2 seconds, so about two keep-alives fall into each period and a
    // late one does not end the session.
    constexpr auto kKeepAliveEvery = 700ms;
    struct Outcome {
        std::string failure;
        bool closed = false;
        size_t lateRtp = 0;  // RTP packets in the last second of the watch
        size_t endedLines = 0;  // at the end of the watch, before the client goes away
        long keepAliveStatus = 0;  // of the last GET_PARAMETER
    };
    TestCam cam({"--strict-liveness", "--session-timeout", "2"});
    RtspClient options(cam.RtspUrl());
    ASSERT_EQ(options.Options(), CURLE_OK);
    EXPECT_NE(options.Header("Public").find("GET_PARAMETER"), std::string::npos) << options.Header("Public");
    // Sized before the threads start, so each worker writes to its own element and the vector
    // never moves. No lock is needed, since the results are read after all the joins.
    std::vector<Outcome> outcomes(std::size(cases));
    std::vector<std::thread> workers;
    for (size_t i = 0; i < std::size(cases); ++i) {
        workers.emplace_back([&, i] {
            const Case& c = cases[i];
            Outcome& out = outcomes[i];
            UdpPair udp;
            RtspClient client(cam.RtspUrl("resolution=160x120"));
            const std::string transport =
                c.udp ? "RTP/AVP;unicast;client_port=" + udp.ClientPorts() : "RTP/AVP/TCP;unicast;interleaved=0-1";
            if (client.Describe() != CURLE_OK || client.Setup(transport) != CURLE_OK || client.Status() != 200 ||
                client.Play() != CURLE_OK || client.Status() != 200) {
                out.failure = "could not start: status " + std::to_string(client.Status());
                return;
            }
            int serverRtcp = 0;
            const size_t ports = client.SetupAnswer().find("server_port=");
            // The %*d reads the RTP port and throws it away: "server_port=5000-5001" gives 5001.
            // Over TCP the field is absent and the variable stays 0 and unused.
            if (ports != std::string::npos)
                std::sscanf(client.SetupAnswer().c_str() + ports, "server_port=%*d-%d", &serverRtcp);
            // Each worker reports under an SSRC of its own, 0x10000 plus its index. The block
            // itself stays zero, as only the arrival of a report matters here.
            const auto report = CompoundReceiverReport(0x10000 + static_cast<uint32_t>(i), {});
            const auto start = Clock::now();
            auto nextKeepAlive = start + kKeepAliveEvery;
            std::vector<RtpPacket> udpRtp;
            while (Clock::now() - start < kWatch) {
                if (c.keepAlive != KeepAlive::None && Clock::now() >= nextKeepAlive) {
                    nextKeepAlive += kKeepAliveEvery;
                    if (c.keepAlive == KeepAlive::GetParameter)
                        out.keepAliveStatus = client.GetParameter() == CURLE_OK ? client.Status() : -1;
                    else if (c.udp)
                        udp.SendRtcp(serverRtcp, report);
                    else
                        client.SendInterleaved(static_cast<uint8_t>(client.RtpChannel() + 1), report);
                }
                // Over UDP the RTSP connection carries no media, so its end is looked for on the
                // socket directly. Over TCP a failed RECEIVE is the sign, and the result sticks
                // because the loop does not receive again afterwards.
                if (c.udp) {
                    for (auto& packet : udp.Receive(1000, 100ms))
                        udpRtp.push_back(std::move(packet));
                    out.closed = client.ConnectionClosed();
                } else if (out.closed) {
                    std::this_thread::sleep_for(100ms);  // a RECEIVE now would open a new connection
                } else {
                    out.closed = !client.ReceiveRtp(client.Rtp().size() + 1, 1s);
                }
            }
            const auto& packets = c.udp ? udpRtp : client.Rtp();
            // The watch lasts 4.5 seconds, so this counts packets later than 3.5 seconds after the
            // start. A silent session with a time-out of 2 seconds should be gone by then, while a
            // kept one must still deliver.
            out.lateRtp = std::count_if(packets.begin(), packets.end(),
                                        [&](const RtpPacket& p) { return p.arrival > start + kWatch - 1s; });
            // Has to be read while the client still exists, because its destructor closes the
            // connection and would end a session that had been kept alive.
            out.endedLines = cam.Lines("testcam: session ended " + client.SessionId()).size();
        });
    }
    for (auto& worker : workers)
        worker.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Outcome& out = outcomes[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(out.failure.empty()) << out.failure;
        const bool kept = c.keepAlive != KeepAlive::None;
        // Closing is expected exactly for the silent cases, over both transports, so a camera that
        // drops nobody fails as surely as one that drops everybody.
        EXPECT_EQ(out.closed, !kept);
        EXPECT_EQ(out.lateRtp > 0, kept) << out.lateRtp;
        EXPECT_EQ(out.endedLines, kept ? 0u : 1u) << cam.Output();
        if (c.keepAlive == KeepAlive::GetParameter) {
            EXPECT_EQ(out.keepAliveStatus, 200);
        }
    }
}

TEST_F(TestCamTest, LogRtcpPrintsEachReceiverReportBlock)
{
    struct Case {
        const char* name;
        bool udp;
        ReportBlock block;
        const char* expected;  // after "testcam: rr session=ID "
    };
    // The numbers exercise the edges of the fields. 0x00012345 must be printed as 74565, a
    // fraction of 255 fills its byte, and 0xFFFFFFFF must appear as 4294967295, not as -1.
    const Case cases[] = {
        {"tcp", false, {0x01020304, 12, 345, 0x00012345, 77, 0xABCDEF01, 999},
         "ssrc=0x01020304 fraction=12 lost=345 highest=74565 jitter=77 lsr=0xabcdef01 dlsr=999"},
        // Cumulative loss is signed: duplicates can make it negative.
        {"udp", true, {0xFEDCBA98, 255, -3, 0xFFFFFFFF, 0, 0, 65536},
         "ssrc=0xfedcba98 fraction=255 lost=-3 highest=4294967295 jitter=0 lsr=0x00000000 dlsr=65536"},
    };
    TestCam cam({"--log-rtcp"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpPair udp;
        RtspClient client(cam.RtspUrl("resolution=160x120"));
        ASSERT_NO_FATAL_FAILURE(client.Start(c.udp ? "RTP/AVP;unicast;client_port=" + udp.ClientPorts()
                                                   : "RTP/AVP/TCP;unicast;interleaved=0-1"));
        const auto report = CompoundReceiverReport(0x77777777, c.block);
        if (c.udp) {
            int serverRtcp = 0;
            const size_t ports = client.SetupAnswer().find("server_port=");
            ASSERT_NE(ports, std::string::npos) << client.SetupAnswer();
            ASSERT_EQ(std::sscanf(client.SetupAnswer().c_str() + ports, "server_port=%*d-%d", &serverRtcp), 1);
            ASSERT_TRUE(udp.SendRtcp(serverRtcp, report));
        } else {
            ASSERT_TRUE(client.ReceiveRtp(1));
            ASSERT_TRUE(client.SendInterleaved(1, report));
        }
        // The session id ties the line to this client, so a report from the earlier case cannot
        // satisfy the check.
        const std::string line = "testcam: rr session=" + client.SessionId() + " " + c.expected;
        EXPECT_TRUE(cam.WaitForLine(line, 3s)) << cam.Output();
        // The line must appear exactly once, so a camera that logs the same block twice fails.
        EXPECT_EQ(cam.Lines(line), std::vector<std::string>{line});
    }
}

TEST_F(TestCamTest, MjpegHeaderSwitchesChangeThePartHeaders)
{
    struct Case {
        std::vector<std::string> args;
        std::string typeHeader;    // the exact line
        std::string lengthHeader;  // the name; empty: no length line at all
    };
    const Case cases[] = {
        {{"--mjpeg-lowercase-headers"}, "Content-type: image/jpeg", "Content-length: "},
        {{"--mjpeg-no-length"}, "Content-Type: image/jpeg", ""},
        {{"--mjpeg-lowercase-headers", "--mjpeg-no-length"}, "Content-type: image/jpeg", ""},
    };
    constexpr size_t kParts = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        TestCam cam(c.args);
        const RawMjpeg raw = FetchRawMjpeg(cam.MjpegUrl("resolution=160x120&fps=10"), kParts);
        ASSERT_EQ(raw.status, 200);
        ASSERT_FALSE(raw.boundary.empty());
        // Parts run from one boundary line to the CRLF before the next.
        const std::string delimiter = "--" + raw.boundary + "\r\n";
        size_t at = raw.body.find(delimiter);
        size_t parts = 0;
        while (at != std::string::npos) {
            // Finding the CRLF together with the next boundary line marks the end of a part
            // without using any length header. The last, unfinished part has no such end and is
            // left out.
            const size_t next = raw.body.find("\r\n" + delimiter, at);
            if (next == std::string::npos)
                break;
            const std::string part = raw.body.substr(at + delimiter.size(), next - at - delimiter.size());
            const size_t blank = part.find("\r\n\r\n");
            ASSERT_NE(blank, std::string::npos);
            // Adding 2 keeps the line end of the last header, and adding 4 starts the image right
            // after the blank line. The comparisons below cover the whole head, so an unexpected
            // additional header is noticed too.
            const std::string head = part.substr(0, blank + 2);
            const std::string image = part.substr(blank + 4);
            EXPECT_EQ(head.rfind(c.typeHeader + "\r\n", 0), 0u) << head;
            if (c.lengthHeader.empty()) {
                EXPECT_EQ(head, c.typeHeader + "\r\n");
            } else {
                EXPECT_EQ(head, c.typeHeader + "\r\n" + c.lengthHeader + std::to_string(image.size()) + "\r\n");
            }
            EXPECT_EQ(JpegSize(Bytes(image)), std::make_pair(160, 120));
            EXPECT_EQ(image.substr(image.size() - 2), "\xFF\xD9");
            ++parts;
            // Skips the CRLF, so the position is again at the start of a boundary line, as it was
            // on entry to the loop.
            at = next + 2;
        }
        EXPECT_EQ(parts, kParts);
    }
}

TEST_F(TestCamTest, AuthSwitchOffersAndAcceptsOnlyTheChosenScheme)
{
    for (const auto& [mode, only] : {std::pair{"basic", CURLAUTH_BASIC}, std::pair{"digest", CURLAUTH_DIGEST}}) {
        SCOPED_TRACE(mode);
        TestCam cam({"--auth", mode});
        RtspClient anonymous(cam.RtspUrl(), nullptr, nullptr);
        ASSERT_EQ(anonymous.Describe(), CURLE_OK);
        EXPECT_EQ(anonymous.Status(), 401);
        // Compares the full set of bits, so offering the other scheme in addition would fail as
        // well.
        EXPECT_EQ(anonymous.AuthOffered(), static_cast<long>(only));
        for (long methods : {CURLAUTH_BASIC, CURLAUTH_DIGEST}) {
            // Each scheme is tried alone with the right user and password, so a 401 can only come
            // from the scheme itself. The same rule is checked for RTSP and for HTTP.
            const long expected = methods == static_cast<long>(only) ? 200 : 401;
            RtspClient client(cam.RtspUrl(), TestCam::kUser, TestCam::kPassword, methods);
            ASSERT_EQ(client.Describe(), CURLE_OK);
            EXPECT_EQ(client.Status(), expected) << "RTSP with " << methods;
            EXPECT_EQ(FetchMjpeg(cam.MjpegUrl("resolution=160x120"), 1, TestCam::kUser, TestCam::kPassword, methods).status,
                      expected)
                << "HTTP with " << methods;
        }
    }
}

} // namespace
