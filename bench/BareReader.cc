// The cost floor of receiving RTSP streams: set up each stream by hand (DESCRIBE, SETUP, PLAY
// with a Basic login), then only epoll and read the bytes into one discarded buffer.
// TCP interleaved (default): the interleave headers are walked to count frames (marker bits)
// and sequence gaps, which costs a few instructions per 1400-byte packet.
// --udp: SETUP asks for RTP/AVP on a pair of client ports per stream; every RTP socket is read
// with recvmmsg in batches from one epoll, and the first RTP bytes of each datagram give the
// same frame and gap counts; RTCP is read and dropped. The RTSP connections stay open for an
// OPTIONS keep-alive every half session time-out, and a TEARDOWN ends each session.
//
//   BareReader [--udp] PORT FIRST_ADDRESS COUNT SECONDS [USER PASSWORD [PATH_AND_QUERY]]
//
// Streams go to FIRST_ADDRESS, the next address, ... (COUNT of them). Prints one line:
// "streams=N playing=P frames=F lost=L bytes=B seconds=S rtp_packets=K rtp_bytes=R", bytes
// being all bytes read and R the RTP packets' bytes (headers included, interleave headers not).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "rtp/ByteReader.h"
#include "rtp/SequenceNumbers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxStreams = 65000;
constexpr size_t kMaxAnswerBytes = 16 * 1024;  // one RTSP answer, headers and body
constexpr int kAnswerTimeoutSeconds = 10;
constexpr size_t kInterleaveHeaderBytes = 4;
constexpr size_t kRtpPrefixBytes = 4;  // flags, marker/type, sequence number
constexpr int kMaxEvents = 256;
// UDP: the camera's packets are at most 1400 bytes; a longer one is cut and still counted.
constexpr unsigned kBatchDatagrams = 64;
constexpr size_t kDatagramBytes = 2048;
// A socket that keeps its batches full yields to the others after this many.
constexpr int kMaxBatchesPerWake = 16;
constexpr uint32_t kFirstClientPort = 20000;
constexpr uint32_t kLastPort = 65535;
// RFC 2326's session time-out when the SETUP answer names none.
constexpr int kDefaultSessionTimeoutSeconds = 60;
constexpr auto kTeardownWait = std::chrono::seconds(5);

std::string Base64(const std::string& text) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (i < text.size()) {
        uint32_t v = uint8_t(text[i]) << 16;
        if (i + 1 < text.size()) v |= uint8_t(text[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < text.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

/// Packets, bytes, frames (marker bits) and sequence gaps of one RTP stream, from the first
/// bytes of each packet. A packet older than the newest one is counted but not taken back
/// from the gaps.
struct RtpCounter {
    void Packet(std::span<const uint8_t> head, size_t length) {
        ++packets;
        bytes += length;
        ByteReader reader(head);
        uint8_t flags = 0;
        uint8_t markerAndType = 0;
        uint16_t sequence = 0;
        if (!reader.ReadU8(flags) || !reader.ReadU8(markerAndType) || !reader.ReadU16(sequence)) return;
        if (markerAndType & 0x80) ++frames;
        if (!started) {
            started = true;
            last = sequence;
        } else if (int gap = SequenceNumbers::Diff(sequence, last); gap > 0) {
            lost += uint64_t(gap - 1);
            last = sequence;
        }
    }

    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t frames = 0;
    uint64_t lost = 0;

private:
    bool started = false;
    uint16_t last = 0;
};

/// Walks the interleaved `$` frames of one connection across reads, counting the RTP packets
/// of channel 0.
class InterleaveCounter {
public:
    void Feed(const uint8_t* bytes, size_t length) {
        size_t i = 0;
        while (i < length) {
            if (remaining > 0) {
                // Inside a frame: keep its first RTP bytes, skip the rest.
                size_t take = std::min(remaining, length - i);
                for (size_t k = 0; k < take && kept < head.size(); ++k) head[kept++] = bytes[i + k];
                remaining -= take;
                i += take;
                if (remaining == 0) FrameDone();
                continue;
            }
            head[kept++] = bytes[i++];
            if (kept == 1 && head[0] != '$') {
                kept = 0;  // an RTSP answer between frames: not counted
                continue;
            }
            if (kept == kInterleaveHeaderBytes) {
                ByteReader reader(std::span<const uint8_t>(head.data(), kept));
                uint8_t dollar = 0;
                reader.ReadU8(dollar);
                reader.ReadU8(channel);
                reader.ReadU16(size);
                remaining = size;
                if (remaining == 0) kept = 0;
            }
        }
    }

    RtpCounter rtp;

private:
    void FrameDone() {
        if (channel == 0 && kept == head.size())
            rtp.Packet(std::span<const uint8_t>(head.data() + kInterleaveHeaderBytes, kRtpPrefixBytes), size);
        kept = 0;
    }

    std::array<uint8_t, kInterleaveHeaderBytes + kRtpPrefixBytes> head{};
    size_t kept = 0;
    size_t remaining = 0;
    uint8_t channel = 0;
    uint16_t size = 0;
};

struct Stream {
    int fd = -1;  // the RTSP connection; TCP: the media too
    int rtpFd = -1;
    int rtcpFd = -1;
    uint16_t rtpPort = 0;
    InterleaveCounter counter;
    // UDP: what the keep-alive and TEARDOWN need.
    std::string base;
    std::string session;
    int sequence = 3;  // CSeq of the last request
    bool tearingDown = false;
};

/// What each epoll entry is, kept in the low bits of its data beside the stream's index.
enum class Socket : uint64_t { Rtsp = 0, Rtp = 1, Rtcp = 2 };
constexpr uint64_t kSocketBits = 2;

uint64_t Tag(size_t index, Socket socket) { return uint64_t(index) << kSocketBits | uint64_t(socket); }

/// Sends one request and reads its answer; what follows the answer (interleaved data) is
/// handed to `counter`. Returns the status code, 0 on failure.
int Exchange(int fd, const std::string& request, std::string& answer, InterleaveCounter& counter) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return 0;
    std::string received;
    std::array<char, 4096> chunk{};
    while (received.size() < kMaxAnswerBytes) {
        size_t end = received.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t bodyLength = 0;
            size_t at = received.find("Content-Length:");
            if (at != std::string::npos && at < end) bodyLength = std::strtoul(received.c_str() + at + 15, nullptr, 10);
            if (bodyLength > kMaxAnswerBytes) return 0;
            if (received.size() >= end + 4 + bodyLength) {
                answer = received.substr(0, end + 4 + bodyLength);
                std::string rest = received.substr(answer.size());
                counter.Feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
                return received.compare(0, 9, "RTSP/1.0 ") == 0 ? std::atoi(received.c_str() + 9) : 0;
            }
        }
        ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) return 0;
        received.append(chunk.data(), size_t(n));
    }
    return 0;
}

std::string HeaderValue(const std::string& answer, const char* name) {
    size_t at = answer.find(name);
    if (at == std::string::npos) return "";
    at += std::strlen(name);
    while (at < answer.size() && answer[at] == ' ') ++at;
    size_t end = answer.find_first_of(";\r\n", at);
    return answer.substr(at, end - at);
}

/// The `timeout=` of the answer's Session header, else the default.
int SessionTimeout(const std::string& answer) {
    size_t at = answer.find("Session:");
    if (at == std::string::npos) return kDefaultSessionTimeoutSeconds;
    size_t end = answer.find("\r\n", at);
    size_t timeout = answer.find("timeout=", at);
    if (timeout == std::string::npos || timeout > end) return kDefaultSessionTimeoutSeconds;
    int seconds = std::atoi(answer.c_str() + timeout + 8);
    return seconds > 0 ? seconds : kDefaultSessionTimeoutSeconds;
}

int BoundUdpSocket(uint32_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

/// Binds the stream's RTP socket on an even port and its RTCP socket on the next, the first
/// free pair from `nextPort` on; false when the ports run out.
bool OpenClientPorts(Stream& stream, uint32_t& nextPort) {
    for (; nextPort < kLastPort; nextPort += 2) {
        int rtp = BoundUdpSocket(nextPort);
        int rtcp = rtp >= 0 ? BoundUdpSocket(nextPort + 1) : -1;
        if (rtcp >= 0) {
            stream.rtpFd = rtp;
            stream.rtcpFd = rtcp;
            stream.rtpPort = uint16_t(nextPort);
            nextPort += 2;
            return true;
        }
        if (rtp >= 0) close(rtp);
    }
    return false;
}

/// DESCRIBE, SETUP of the first media (interleaved 0-1, or the stream's client ports) and
/// PLAY; false when any fails. Returns the session time-out in `timeoutSeconds`.
bool SetUp(Stream& stream, const sockaddr_in& address, const std::string& host, int port, const std::string& auth,
           const std::string& path, bool udp, int& timeoutSeconds) {
    stream.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (stream.fd < 0) return false;
    timeval timeout{kAnswerTimeoutSeconds, 0};
    setsockopt(stream.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(stream.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;

    const std::string url = "rtsp://" + host + ":" + std::to_string(port) + path;
    std::string answer;
    if (Exchange(stream.fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n" + auth + "\r\n",
                 answer, stream.counter) != 200)
        return false;
    std::string base = HeaderValue(answer, "Content-Base:");
    if (base.empty()) base = url + "/";
    if (base.back() != '/') base += '/';
    const std::string transport =
        udp ? "RTP/AVP;unicast;client_port=" + std::to_string(stream.rtpPort) + "-" + std::to_string(stream.rtpPort + 1)
            : "RTP/AVP/TCP;unicast;interleaved=0-1";
    if (Exchange(stream.fd,
                 "SETUP " + base + "stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n" + auth + "\r\n",
                 answer, stream.counter) != 200)
        return false;
    std::string session = HeaderValue(answer, "Session:");
    timeoutSeconds = SessionTimeout(answer);
    if (Exchange(stream.fd, "PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n" + auth + "\r\n",
                 answer, stream.counter) != 200)
        return false;
    stream.base = base;
    stream.session = session;
    return true;
}

/// Sends a request of the stream's session without waiting for its answer (read and dropped
/// by Reader::Pump).
void SendInSession(Stream& stream, const char* method, const std::string& auth) {
    std::string request = std::string(method) + " " + stream.base +
                          " RTSP/1.0\r\nCSeq: " + std::to_string(++stream.sequence) + "\r\nSession: " + stream.session +
                          "\r\n" + auth + "\r\n";
    (void)send(stream.fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

/// A batch of datagram buffers for recvmmsg, shared by every socket: the bytes are dropped.
struct DatagramBatch {
    DatagramBatch() {
        for (size_t k = 0; k < kBatchDatagrams; ++k) {
            vectors[k] = iovec{data[k].data(), kDatagramBytes};
            messages[k].msg_hdr.msg_iov = &vectors[k];
            messages[k].msg_hdr.msg_iovlen = 1;
        }
    }

    std::array<std::array<uint8_t, kDatagramBytes>, kBatchDatagrams> data{};
    std::array<iovec, kBatchDatagrams> vectors{};
    std::array<mmsghdr, kBatchDatagrams> messages{};
};

class Reader {
public:
    explicit Reader(size_t count) : epoll(epoll_create1(EPOLL_CLOEXEC)), streams(count) {}
    ~Reader() {
        for (Stream& stream : streams) {
            for (int fd : {stream.fd, stream.rtpFd, stream.rtcpFd})
                if (fd >= 0) close(fd);
        }
        close(epoll);
    }

    void Watch(int fd, size_t index, Socket socket) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = Tag(index, socket);
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }

    /// Reads whatever the ready sockets hold, waiting at most `timeoutMs`.
    void Pump(int timeoutMs) {
        std::array<epoll_event, kMaxEvents> events{};
        int ready = epoll_wait(epoll, events.data(), kMaxEvents, timeoutMs);
        for (int e = 0; e < ready; ++e) {
            const uint64_t tag = events[size_t(e)].data.u64;
            Stream& stream = streams[tag >> kSocketBits];
            switch (Socket(tag & ((1u << kSocketBits) - 1))) {
            case Socket::Rtsp: ReadConnection(stream); break;
            case Socket::Rtp: ReadDatagrams(stream.rtpFd, &stream.counter.rtp); break;
            case Socket::Rtcp: ReadDatagrams(stream.rtcpFd, nullptr); break;
            }
        }
    }

    const int epoll;
    std::vector<Stream> streams;
    bool udp = false;
    uint64_t bytes = 0;
    size_t tornDown = 0;  // UDP: TEARDOWNs answered (or connections closed)

private:
    void ReadConnection(Stream& stream) {
        // One buffer for every connection: the bytes are read and dropped.
        static std::array<uint8_t, 64 * 1024> buffer;
        ssize_t n = recv(stream.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            bytes += uint64_t(n);
            // Over UDP the connection carries only answers (keep-alive, TEARDOWN).
            if (!udp) stream.counter.Feed(buffer.data(), size_t(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            epoll_ctl(epoll, EPOLL_CTL_DEL, stream.fd, nullptr);
        } else {
            return;
        }
        if (stream.tearingDown) {
            stream.tearingDown = false;
            ++tornDown;
        }
    }

    void ReadDatagrams(int fd, RtpCounter* rtp) {
        static DatagramBatch batch;
        for (int round = 0; round < kMaxBatchesPerWake; ++round) {
            int n = recvmmsg(fd, batch.messages.data(), kBatchDatagrams, MSG_DONTWAIT, nullptr);
            if (n <= 0) return;
            for (size_t k = 0; k < size_t(n); ++k) {
                const size_t length = batch.messages[k].msg_len;
                bytes += length;
                if (rtp != nullptr)
                    rtp->Packet(std::span<const uint8_t>(batch.data[k].data(), std::min(length, kRtpPrefixBytes)),
                                length);
            }
            if (unsigned(n) < kBatchDatagrams) return;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool udp = argc > 1 && std::strcmp(argv[1], "--udp") == 0;
    if (udp) ++first;
    if (argc - first < 4) {
        std::fprintf(stderr, "usage: BareReader [--udp] PORT FIRST_ADDRESS COUNT SECONDS [USER PASSWORD [PATH]]\n");
        return 2;
    }
    char** arg = argv + first;
    const int args = argc - first;
    const int port = std::atoi(arg[0]);
    in_addr firstAddress{};
    if (inet_pton(AF_INET, arg[1], &firstAddress) != 1) return 2;
    const size_t count = std::strtoul(arg[2], nullptr, 10);
    const double seconds = std::atof(arg[3]);
    const std::string login = std::string(args > 4 ? arg[4] : "root") + ":" + (args > 5 ? arg[5] : "kelp");
    const std::string path = args > 6 ? arg[6] : "/tarn-media/media.amp?audio=0&videocodec=h264";
    if (count < 1 || count > kMaxStreams || seconds <= 0) return 2;
    const std::string auth = "Authorization: Basic " + Base64(login) + "\r\n";

    // The run ends SECONDS after the start, set-up included, as vidsonde's -E does.
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    Reader reader(count);
    reader.udp = udp;
    size_t playing = 0;
    uint32_t nextPort = kFirstClientPort;
    int keepAliveSeconds = kDefaultSessionTimeoutSeconds;
    for (size_t i = 0; i < count; ++i) {
        Stream& stream = reader.streams[i];
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(ntohl(firstAddress.s_addr) + uint32_t(i));
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
        int timeoutSeconds = kDefaultSessionTimeoutSeconds;
        if (udp && !OpenClientPorts(stream, nextPort)) {
            std::fprintf(stderr, "BareReader: no free UDP port pair left for %s\n", host);
            break;
        }
        if (!SetUp(stream, address, host, port, auth, path, udp, timeoutSeconds)) {
            std::fprintf(stderr, "BareReader: set-up of %s failed\n", host);
            continue;
        }
        keepAliveSeconds = std::max(1, std::min(keepAliveSeconds, timeoutSeconds / 2));
        reader.Watch(stream.fd, i, Socket::Rtsp);
        if (udp) {
            reader.Watch(stream.rtpFd, i, Socket::Rtp);
            reader.Watch(stream.rtcpFd, i, Socket::Rtcp);
        }
        ++playing;
        // The streams already playing are read between set-ups.
        reader.Pump(0);
    }
    // Over UDP only requests keep a session alive; one keep-alive goes to every stream at once.
    auto nextKeepAlive = Clock::now() + std::chrono::seconds(keepAliveSeconds);
    while (Clock::now() < end) {
        reader.Pump(100);
        if (udp && Clock::now() >= nextKeepAlive) {
            for (Stream& stream : reader.streams)
                if (!stream.session.empty()) SendInSession(stream, "OPTIONS", auth);
            nextKeepAlive += std::chrono::seconds(keepAliveSeconds);
        }
    }
    if (udp) {
        // The camera ends a UDP session at its TEARDOWN (and tells what it sent); the media that
        // comes until then is still read.
        size_t asked = 0;
        for (Stream& stream : reader.streams) {
            if (stream.session.empty()) continue;
            stream.tearingDown = true;
            SendInSession(stream, "TEARDOWN", auth);
            ++asked;
        }
        const auto deadline = Clock::now() + kTeardownWait;
        while (reader.tornDown < asked && Clock::now() < deadline) reader.Pump(100);
    }
    uint64_t frames = 0;
    uint64_t lost = 0;
    uint64_t packets = 0;
    uint64_t rtpBytes = 0;
    for (const Stream& stream : reader.streams) {
        frames += stream.counter.rtp.frames;
        lost += stream.counter.rtp.lost;
        packets += stream.counter.rtp.packets;
        rtpBytes += stream.counter.rtp.bytes;
    }
    std::printf(
        "streams=%zu playing=%zu frames=%llu lost=%llu bytes=%llu seconds=%.1f rtp_packets=%llu rtp_bytes=%llu\n",
        count, playing, static_cast<unsigned long long>(frames), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(reader.bytes), std::chrono::duration<double>(Clock::now() - start).count(),
        static_cast<unsigned long long>(packets), static_cast<unsigned long long>(rtpBytes));
    return playing == count ? 0 : 1;
}
