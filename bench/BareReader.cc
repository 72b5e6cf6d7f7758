// The cost floor of receiving RTSP streams over TCP interleaved: set up each stream by hand
// (DESCRIBE, SETUP, PLAY with a Basic login), then only epoll and read the bytes into one
// discarded buffer. The interleave headers are walked to count frames (marker bits) and
// sequence gaps, which costs a few instructions per 1400-byte packet.
//
//   BareReader PORT FIRST_ADDRESS COUNT SECONDS [USER PASSWORD [PATH_AND_QUERY]]
//
// Streams go to FIRST_ADDRESS, the next address, ... (COUNT of them). Prints one line:
// "streams=N playing=P frames=F lost=L bytes=B seconds=S".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rtp/ByteReader.h"

namespace {

constexpr size_t kMaxStreams = 65000;
constexpr size_t kMaxAnswerBytes = 16 * 1024;  // one RTSP answer, headers and body
constexpr int kAnswerTimeoutSeconds = 10;
constexpr size_t kInterleaveHeaderBytes = 4;
constexpr size_t kRtpPrefixBytes = 4;  // flags, marker/type, sequence number
constexpr int kMaxEvents = 256;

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

/// Walks the interleaved `$` frames of one connection across reads, counting RTP frames and
/// sequence gaps on channel 0.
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
                uint16_t size = 0;
                reader.ReadU8(dollar);
                reader.ReadU8(channel);
                reader.ReadU16(size);
                remaining = size;
                if (remaining == 0) kept = 0;
            }
        }
    }

    uint64_t frames = 0;
    uint64_t lost = 0;

private:
    void FrameDone() {
        if (channel == 0 && kept == head.size()) {
            ByteReader reader(std::span<const uint8_t>(head.data() + kInterleaveHeaderBytes, kRtpPrefixBytes));
            uint8_t flags = 0;
            uint8_t markerAndType = 0;
            uint16_t sequence = 0;
            reader.ReadU8(flags);
            reader.ReadU8(markerAndType);
            reader.ReadU16(sequence);
            if (markerAndType & 0x80) ++frames;
            if (started) lost += uint16_t(sequence - last - 1);
            started = true;
            last = sequence;
        }
        kept = 0;
    }

    std::array<uint8_t, kInterleaveHeaderBytes + kRtpPrefixBytes> head{};
    size_t kept = 0;
    size_t remaining = 0;
    uint8_t channel = 0;
    bool started = false;
    uint16_t last = 0;
};

struct Stream {
    int fd = -1;
    InterleaveCounter counter;
};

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

/// DESCRIBE, SETUP of the first media (interleaved 0-1) and PLAY; false when any fails.
bool SetUp(Stream& stream, const sockaddr_in& address, const std::string& host, int port, const std::string& login,
           const std::string& path) {
    stream.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (stream.fd < 0) return false;
    timeval timeout{kAnswerTimeoutSeconds, 0};
    setsockopt(stream.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(stream.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;

    const std::string url = "rtsp://" + host + ":" + std::to_string(port) + path;
    const std::string auth = "Authorization: Basic " + Base64(login) + "\r\n";
    std::string answer;
    if (Exchange(stream.fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n" + auth + "\r\n",
                 answer, stream.counter) != 200)
        return false;
    std::string base = HeaderValue(answer, "Content-Base:");
    if (base.empty()) base = url + "/";
    if (base.back() != '/') base += '/';
    if (Exchange(stream.fd,
                 "SETUP " + base +
                     "stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" + auth +
                     "\r\n",
                 answer, stream.counter) != 200)
        return false;
    std::string session = HeaderValue(answer, "Session:");
    if (Exchange(stream.fd, "PLAY " + base + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n" + auth + "\r\n",
                 answer, stream.counter) != 200)
        return false;
    return true;
}

/// Reads whatever the ready connections hold, waiting at most `timeoutMs`; adds to `bytes`.
void Pump(int epoll, int timeoutMs, uint64_t& bytes) {
    // One buffer for every connection: the bytes are read and dropped.
    static std::array<uint8_t, 64 * 1024> buffer;
    std::array<epoll_event, kMaxEvents> events{};
    int ready = epoll_wait(epoll, events.data(), kMaxEvents, timeoutMs);
    for (int e = 0; e < ready; ++e) {
        auto* stream = static_cast<Stream*>(events[size_t(e)].data.ptr);
        ssize_t n = recv(stream->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            bytes += uint64_t(n);
            stream->counter.Feed(buffer.data(), size_t(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            epoll_ctl(epoll, EPOLL_CTL_DEL, stream->fd, nullptr);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: BareReader PORT FIRST_ADDRESS COUNT SECONDS [USER PASSWORD [PATH]]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    in_addr first{};
    if (inet_pton(AF_INET, argv[2], &first) != 1) return 2;
    const size_t count = std::strtoul(argv[3], nullptr, 10);
    const double seconds = std::atof(argv[4]);
    const std::string login = std::string(argc > 5 ? argv[5] : "root") + ":" + (argc > 6 ? argv[6] : "kelp");
    const std::string path = argc > 7 ? argv[7] : "/tarn-media/media.amp?audio=0&videocodec=h264";
    if (count < 1 || count > kMaxStreams || seconds <= 0) return 2;

    // The run ends SECONDS after the start, set-up included, as vidsonde's -E does.
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    uint64_t bytes = 0;
    int epoll = epoll_create1(0);
    std::vector<Stream> streams(count);
    size_t playing = 0;
    for (size_t i = 0; i < count; ++i) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(ntohl(first.s_addr) + uint32_t(i));
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
        if (!SetUp(streams[i], address, host, port, login, path)) {
            std::fprintf(stderr, "BareReader: set-up of %s failed\n", host);
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &streams[i];
        epoll_ctl(epoll, EPOLL_CTL_ADD, streams[i].fd, &event);
        ++playing;
        // The streams already playing are read between set-ups.
        Pump(epoll, 0, bytes);
    }
    while (std::chrono::steady_clock::now() < end) Pump(epoll, 100, bytes);
    uint64_t frames = 0;
    uint64_t lost = 0;
    for (Stream& stream : streams) {
        frames += stream.counter.frames;
        lost += stream.counter.lost;
        if (stream.fd >= 0) close(stream.fd);
    }
    std::printf("streams=%zu playing=%zu frames=%llu lost=%llu bytes=%llu seconds=%.1f\n", count, playing,
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(bytes),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    close(epoll);
    return playing == count ? 0 : 1;
}
