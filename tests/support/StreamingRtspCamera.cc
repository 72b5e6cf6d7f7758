/*
 * Plays an RTSP camera on a loopback TCP port: it answers requests and, after PLAY, sends a looped
 * H.264 clip as RTP in "$" frames on the same connection. One thread accepts, one per connection
 * reads and answers, and one per connection streams. `mutex` guards the log, the session map and
 * the login state; a connection's `writeMutex` keeps answers and frames whole. Where both are
 * needed, `writeMutex` is taken first. The options bend single answers or frames so that a client
 * meets odd camera behaviour.
 */
#include "support/StreamingRtspCamera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>

#include "support/RtpBuilder.h"

using Clock = std::chrono::steady_clock;

namespace {

// Bounds what the reader buffers while no blank line has arrived; beyond it the connection is
// given up.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;
constexpr int kMaxConnections = 16;
// The accept and read loops wait at most this long before they look at `stop` and the deadline
// again.
constexpr int kPollMs = 20;
constexpr auto kSplitPause = std::chrono::milliseconds(4);
// Measured from the last byte the socket took, not from the start of the write.
constexpr auto kStuckWrite = std::chrono::seconds(5);
constexpr auto kSleepStep = std::chrono::milliseconds(10);
constexpr uint8_t kPayloadType = 96;
constexpr uint8_t kSenderReport = 200;
constexpr uint32_t kClockRate = 90000;
// With staleSsrc on, the packets with index 0, 5, 10 and so on are preceded by a packet of the old
// session.
constexpr int kStaleEvery = 5;
// Seconds between 1900 (NTP) and 1970 (Unix).
constexpr uint64_t kNtpOffset = 2208988800ULL;
constexpr const char* kPublic = "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER";
constexpr const char* kUnauthorizedPage =
    "<html><head><title>401 Unauthorized</title></head><body><h1>401 Unauthorized</h1>"
    "<p>This camera needs a login. The request did not carry a valid one.</p></body></html>\r\n";

// Covers the statuses that Handle sets. A new status there reads "Error" until it gets a line
// here.
const char* Reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 454: return "Session Not Found";
    case 461: return "Unsupported Transport";
    case 501: return "Not Implemented";
    }
    return "Error";
}

// Shifting writes network byte order whatever the host's order is: 0x1234 becomes the bytes 0x12
// 0x34.
void Put16(std::string& out, uint16_t value) {
    out += char(value >> 8);
    out += char(value & 0xFF);
}

void Put32(std::string& out, uint32_t value) {
    Put16(out, uint16_t(value >> 16));
    Put16(out, uint16_t(value & 0xFFFF));
}

std::string Interleaved(int channel, const std::string& packet) {
    return rtp_test::InterleavedText(uint8_t(channel), packet);
}

std::string RtpPacket(bool marker, uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const std::string& payload) {
    const rtp_test::Bytes packet = rtp_test::MakeRtp(
        {sequence, timestamp, marker, uint8_t(kPayloadType), ssrc, rtp_test::Bytes(payload.begin(), payload.end())});
    return std::string(packet.begin(), packet.end());
}

// Leading zeros are kept, so 0x2A gives "0000002A"; the ninth byte is for the closing NUL.
std::string Hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

}  // namespace

/// One RTSP message as read: a request or an answer.
struct StreamingRtspCamera::Message {
    std::string first;  // the first line
    std::string head;   // the header lines, each ending in CR LF
    std::string body;

    // The first header of that name wins, whatever its letter case. An absent header and one
    // without a value both give an empty string.
    std::string Header(std::string_view name) const {
        size_t at = 0;
        while (at < head.size()) {
            const size_t end = head.find("\r\n", at);
            const std::string_view line(head.data() + at, (end == std::string::npos ? head.size() : end) - at);
            const size_t colon = line.find(':');
            // Comparing the colon's place first rejects longer names that merely start with
            // `name`. It also proves that the line has enough characters for strncasecmp, since a
            // string_view has no closing NUL to stop at.
            if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                return std::string(value);
            }
            if (end == std::string::npos) break;
            at = end + 2;
        }
        return {};
    }
    bool IsAnswer() const { return first.rfind("RTSP/", 0) == 0; }
    // Counts words from 0 and splits at single spaces: in "RTSP/1.0 200 OK" word 1 is "200". A
    // line with too few words gives an empty string.
    std::string Word(size_t index) const {
        size_t at = 0;
        for (size_t i = 0; i < index; ++i) {
            at = first.find(' ', at);
            if (at == std::string::npos) return {};
            ++at;
        }
        // Without a further space, find returns npos and the count stays huge, so substr cuts it
        // at the end of the line.
        return first.substr(at, first.find(' ', at) - at);
    }
};

/// A session set up by SETUP: its channels and the state of its stream.
struct StreamingRtspCamera::Session {
    std::string id;
    std::map<std::string, int> channels;  // control URL set up -> its RTP channel
    int videoChannel = -1;
    Clock::time_point lastSeen;  // the last request naming the session
    // Null while nothing streams the session. Set by StartStream and cleared at the end of Stream,
    // both under `mutex`.
    Connection* streamingOn = nullptr;
    // The stream, touched only by the one thread that sends it (or by the PLAY that starts it).
    uint32_t ssrc = 0, staleSsrc = 0;
    uint16_t nextSequence = 0, staleSequence = 0;
    uint32_t timestampBase = 0, staleTimestamp = 0;
    // `clockStart` is set once, by the first PLAY, and anchors the RTP timestamps. `playStart`
    // moves with each PLAY that starts a stream and anchors the pacing, so timestamps run on
    // across a pause.
    Clock::time_point clockStart, playStart;
    bool clockStarted = false;
    // `unit` keeps growing and is reduced modulo the clip's length when used, which loops the
    // clip. `part` is 0 exactly between two pictures, and that is where a stream may end without
    // cutting one.
    size_t unit = 0, part = 0;  // the next payload to send
    uint32_t unitTimestamp = 0;
    uint32_t packetsSent = 0, octetsSent = 0;  // for the sender reports

    // Converts time since `clockStart` into 90 kHz ticks: 40 ms later is 3600 ticks. The unsigned
    // sum wraps at 2^32, as RTP timestamps do.
    uint32_t TimestampAt(Clock::time_point when) const {
        const double seconds = std::chrono::duration<double>(when - clockStart).count();
        return timestampBase + uint32_t(std::llround(seconds * kClockRate));
    }
};

/// One accepted connection: a thread that reads and answers, and one that streams after PLAY.
struct StreamingRtspCamera::Connection {
    int number = 0;
    // Only the destructor closes it. Until then an ended connection is merely shut down, so the
    // number cannot be reused for another socket while a thread still holds it.
    int fd = -1;
    std::mutex writeMutex;   // one whole frame or answer at a time
    std::mutex streamMutex;  // starting and stopping `streamer`
    std::thread reader, streamer;
    std::atomic<bool> streamStop{false};  // finish the picture under way, then stop
    uint64_t framesWritten = 0;           // "$" frames, for strayCrlfEvery; under writeMutex
    int nextCseq = 1;                     // of the camera's own requests; under writeMutex
};

// `deadline` reads this->options, so the class has to declare `options` before `deadline`: members
// are initialised in the order of declaration.
StreamingRtspCamera::StreamingRtspCamera(Options options)
    : options(std::move(options)), deadline(Clock::now() + this->options.limit) {
    // The parameter hides the member and has been moved from, so the body must say this->options.
    clip = H264Clip::Load(VIDSONDE_SOURCE_DIR "/tests/data/h264/testsrc-160x120-25fps.h264", this->options.maxPayload);
    std::random_device random;
    login = std::make_unique<RtspLoginCheck>(this->options.login, this->options.user, this->options.password,
                                             "StreamingCamera", Hex8(random()) + Hex8(random()), Hex8(random()));
    if (!this->options.logFile.empty()) logFile = std::fopen(this->options.logFile.c_str(), "w");
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in `address` is still 0, so the system picks a free one and getsockname reads it
    // back. If any step fails, no acceptor is started, and Stop handles that through joinable().
    if (!clip || listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port = ntohs(address.sin_port);
    // Has to come last: from here on another thread uses the members.
    acceptor = std::thread([this] { Accept(); });
}

// The threads are joined first, because they use the descriptors and the log file that are closed
// next.
StreamingRtspCamera::~StreamingRtspCamera() {
    Stop();
    for (auto& connection : connections)
        if (connection->fd >= 0) close(connection->fd);
    if (listener >= 0) close(listener);
    if (logFile != nullptr) std::fclose(logFile);
}

// Can run twice, as it does when a test calls it before the destructor: the joins are guarded by
// joinable(). Each reader stops its own streamer before it ends, so joining the readers is enough.
void StreamingRtspCamera::Stop() {
    stop = true;
    if (acceptor.joinable()) acceptor.join();
    // No new connection can come now; the list is only read.
    for (auto& connection : connections) {
        // Wakes a reader waiting in poll and makes a pending send fail, so that the join below
        // does not wait for the client.
        shutdown(connection->fd, SHUT_RDWR);
        if (connection->reader.joinable()) connection->reader.join();
    }
}

std::string StreamingRtspCamera::Url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + kPath; }

StreamingCameraLog StreamingRtspCamera::Log() const {
    std::lock_guard lock(mutex);
    return log;
}

// `done` runs on the live log with `mutex` held, so it must not call back into the camera. Returns
// false if the condition still does not hold when the timeout is over.
bool StreamingRtspCamera::WaitFor(const std::function<bool(const StreamingCameraLog&)>& done,
                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done(log); });
}

// The caller must hold `mutex`, which covers the event list and the log file. Flushing after each
// line keeps the file current even if the test process dies.
void StreamingRtspCamera::Note(const std::string& line) {
    log.events.push_back(line);
    if (logFile != nullptr) {
        std::fprintf(logFile, "%s\n", line.c_str());
        std::fflush(logFile);
    }
    changed.notify_all();
}

void StreamingRtspCamera::Accept() {
    while (!stop && Clock::now() < deadline) {
        pollfd entry{listener, POLLIN, 0};
        if (poll(&entry, 1, kPollMs) <= 0) continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex);
        // Ended connections stay in the list until the camera is destroyed, so the limit counts
        // connections over its whole life.
        if (int(connections.size()) >= kMaxConnections) {
            Note("refused a connection: already " + std::to_string(kMaxConnections));
            close(fd);
            continue;
        }
        // A client that stops reading cannot hold a writer past a stop or the limit.
        const timeval sendLimit{0, 200'000};
        // After 200 ms without room a send returns with EAGAIN, and Write then looks at `stop` and
        // the time limits.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->number = ++log.connections;
        Note("conn " + std::to_string(connection->number) + " opened");
        // Stays valid when the vector grows: growth moves the unique_ptr, not the Connection it
        // points to.
        Connection& added = *connection;
        connections.push_back(std::move(connection));
        added.reader = std::thread([this, &added] { Read(added); });
    }
}

// Collects bytes in `pending` and takes whole messages off its front, because one recv may hold
// several messages or only part of one. An inner break without `broken` means that more bytes are
// needed. However the loop ends, the streamer is stopped and the socket shut down.
void StreamingRtspCamera::Read(Connection& connection) {
    std::string pending;
    char buffer[16384];
    std::string ended = "the camera stopped";
    while (!stop && Clock::now() < deadline) {
        bool broken = false;
        while (!pending.empty()) {
            // CR LF between messages (a client's keep-alive habit) is skipped.
            const size_t text = pending.find_first_not_of("\r\n");
            pending.erase(0, text == std::string::npos ? pending.size() : text);
            if (pending.empty()) break;
            if (pending[0] == '$') {
                if (pending.size() < 4) break;
                // The length is big-endian and leaves out the four bytes before the data: 00 1C
                // means 28, so 32 bytes are dropped. The uint8_t casts keep bytes above 0x7F from
                // turning negative.
                const size_t length = size_t(uint8_t(pending[2])) << 8 | uint8_t(pending[3]);
                if (pending.size() < 4 + length) break;
                pending.erase(0, 4 + length);
                std::lock_guard lock(mutex);
                ++log.clientFrames;
                continue;
            }
            const size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                broken = pending.size() > kMaxHead;
                break;
            }
            Message message;
            const size_t firstEnd = pending.find("\r\n");
            message.first = pending.substr(0, firstEnd);
            // `end` points at the CR LF of the last header, so end + 2 keeps that CR LF in `head`.
            // Without any headers firstEnd equals end and the length comes out as 0.
            message.head = pending.substr(firstEnd + 2, end + 2 - (firstEnd + 2));
            // A missing Content-Length gives an empty string, which strtoul reads as 0: no body.
            const size_t length = std::strtoul(message.Header("Content-Length").c_str(), nullptr, 10);
            if (length > kMaxBody) {
                broken = true;
                break;
            }
            // Nothing has been erased yet, so the message is parsed again from its first line once
            // more bytes are in.
            if (pending.size() < end + 4 + length) break;
            message.body = pending.substr(end + 4, length);
            pending.erase(0, end + 4 + length);
            if (message.IsAnswer())
                HandleAnswer(connection, message);
            else
                Handle(connection, message);
        }
        if (broken) {
            ended = "unreadable bytes from the client: [" + pending.substr(0, 80) + "]";
            break;
        }
        pollfd entry{connection.fd, POLLIN, 0};
        if (poll(&entry, 1, kPollMs) <= 0) continue;
        const ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            ended = "closed by the client";
            break;
        }
        if (n < 0) {
            // Neither error says anything about the connection, so the loop simply polls again.
            if (errno == EINTR || errno == EAGAIN) continue;
            ended = "read error " + std::to_string(errno);
            break;
        }
        pending.append(buffer, size_t(n));
    }
    // The streamer is joined before the shutdown, so a picture under way can still go out whole if
    // the client is there.
    StopStream(connection);
    shutdown(connection.fd, SHUT_RDWR);
    std::lock_guard lock(mutex);
    Note("conn " + std::to_string(connection.number) + " ended: " + ended);
}

// Matches on connection and CSeq together, since each connection counts its own requests from 1. A
// second answer to the same request finds it already answered and is noted as an answer to no
// request.
void StreamingRtspCamera::HandleAnswer(Connection& connection, const Message& answer) {
    // A missing CSeq becomes 0, which matches nothing because the camera's numbers start at 1.
    const int cseq = std::atoi(answer.Header("CSeq").c_str());
    const int status = std::atoi(answer.Word(1).c_str());
    std::lock_guard lock(mutex);
    for (auto& request : log.cameraRequests) {
        if (request.connection != connection.number || request.cseq != cseq || request.answered) continue;
        request.answered = true;
        request.status = status;
        Note("conn " + std::to_string(connection.number) + " <- answer CSeq " + std::to_string(cseq) + " status " +
             std::to_string(status));
        return;
    }
    Note("conn " + std::to_string(connection.number) + " <- answer to no request of ours: [" + answer.first +
         "] CSeq [" + answer.Header("CSeq") + "]");
}

// Works in two phases. Under `mutex` it checks the login, finds the session, chooses the status
// and headers and logs the request. Then, without `mutex`, it stops a running stream, writes the
// answer and starts a new stream. The split is needed because a streamer takes `mutex` as it ends,
// and joining it with the lock held would never return.
void StreamingRtspCamera::Handle(Connection& connection, const Message& request) {
    enum class Then { Answer, Play, Pause, Teardown };
    StreamingCameraLog::Request entry;
    entry.connection = connection.number;
    entry.method = request.Word(0);
    entry.uri = request.Word(1);
    entry.cseq = request.Header("CSeq");
    entry.session = request.Header("Session");
    entry.userAgent = request.Header("User-Agent");
    const std::string authorization = request.Header("Authorization");
    entry.authorization = !authorization.empty();
    const std::string& method = entry.method;
    // Drops parameters after the id: "1A2B;timeout=60" is looked up as "1A2B".
    const std::string sessionId = entry.session.substr(0, entry.session.find(';'));

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // npos means that Content-Length follows the real size of the body.
    size_t announced = std::string::npos;
    Then then = Then::Answer;
    std::shared_ptr<Session> session;
    Clock::time_point playStart;
    {
        std::lock_guard lock(mutex);
        const bool needsLogin = options.login != CameraLogin::None || options.unauthorizedFirst;
        // OPTIONS passes without a login until another method has come this way; after that it is
        // held to the login too.
        if (needsLogin && (challenged || method != "OPTIONS")) {
            // Before the first 401 a request is not held to the login; from then on every one is.
            const bool before = challenged;
            const bool forced = options.unauthorizedFirst && !challenged;
            const std::string why =
                forced ? "a login is asked for first" : login->Check(method, entry.uri, authorization);
            // A first request without a valid login is recorded as not checked and gets its 401
            // without a refusal. The same request sent again is recorded as checked, with the
            // reason in `refused`. A forced 401 is never recorded as checked.
            entry.checked = before || (!forced && why.empty());
            if (entry.checked) entry.refused = why;
            if (!why.empty()) {
                status = 401;
                headers.emplace_back("WWW-Authenticate", login->Challenge());
                if (forced) {
                    headers.emplace_back("Content-Type", "text/html");
                    body = kUnauthorizedPage;
                }
            }
            challenged = true;
        }
        // An unknown id gives 454 whatever the method is. A known one renews `lastSeen`, so any
        // request that names the session and passes the login serves as its keep-alive.
        if (status == 200 && !sessionId.empty()) {
            const auto found = sessions.find(sessionId);
            if (found == sessions.end()) {
                status = 454;
            } else {
                session = found->second;
                session->lastSeen = Clock::now();
            }
        }
        const std::string base = Url() + "/";
        // Keeps a 401 or 454 chosen above: the method is then not carried out.
        if (status != 200) {
        } else if (method == "OPTIONS") {
            headers.emplace_back("Public", kPublic);
        } else if (method == "DESCRIBE") {
            if (entry.uri != Url() && entry.uri != base) {
                status = 404;
            } else {
                body = Sdp(base);
                headers.emplace_back("Content-Base", base);
                headers.emplace_back("Content-Type", "application/sdp");
                // Announces one byte that is never sent: a body of 500 bytes goes out with
                // Content-Length 501.
                if (options.describeLengthPlusOne) announced = body.size() + 1;
            }
        } else if (method == "SETUP") {
            const std::vector<Media> medias = Medias();
            const auto media = std::find_if(medias.begin(), medias.end(),
                                            [&](const Media& m) { return ControlUrl(m, base) == entry.uri; });
            const std::string transport = request.Header("Transport");
            const size_t interleaved = transport.find("interleaved=");
            if (media == medias.end()) {
                status = 404;
            } else if (transport.find("TCP") == std::string::npos || interleaved == std::string::npos) {
                status = 461;
            } else {
                // A SETUP without a Session header opens a session; one that names a session adds
                // a further medium to it.
                if (!session) {
                    std::random_device random;
                    session = std::make_shared<Session>();
                    session->id = Hex8(random() ^ ++nextSession);
                    session->ssrc = random();
                    // XOR with a constant other than zero can never give the same value, so the
                    // two sources stay distinct.
                    session->staleSsrc = session->ssrc ^ 0x5A5A5A5A;
                    // Far from a wrap for any run of a test.
                    session->nextSequence = uint16_t(1000 + random() % 20000);
                    // The real numbers start between 1000 and 20999, so these start between 31000
                    // and 50999 and still fit in 16 bits.
                    session->staleSequence = uint16_t(session->nextSequence + 30000);
                    session->timestampBase = random();
                    // 90 seconds behind the real stream, which is 8,100,000 ticks; unsigned
                    // arithmetic lets it wrap below 0.
                    session->staleTimestamp = session->timestampBase - 90 * kClockRate;
                    session->lastSeen = Clock::now();
                    sessions[session->id] = session;
                }
                // 12 is the length of "interleaved=". atoi stops at the dash, so "interleaved=2-3"
                // gives 2.
                int channel = std::atoi(transport.c_str() + interleaved + 12);
                // Channels go in pairs, RTP on the even one and RTCP on the next. If a client asks
                // for 0 while another control URL holds 0, it gets (0 / 2 + 1) * 2 = 2 and is told
                // 2-3.
                for (const auto& [control, used] : session->channels)
                    if (control != entry.uri && used / 2 == channel / 2) channel = (used / 2 + 1) * 2;
                // The upper bound of 254 leaves room for the RTCP channel above it, as a "$" frame
                // has one byte for the channel.
                channel = std::clamp(channel, 0, 254);
                session->channels[entry.uri] = channel;
                std::string answer =
                    "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" + std::to_string(channel + 1);
                if (media->video) {
                    session->videoChannel = channel;
                    // With stale packets in the stream the answer does not name the SSRC, so the
                    // client is not told which source is the real one.
                    if (!options.staleSsrc) answer += ";ssrc=" + Hex8(session->ssrc);
                }
                headers.emplace_back("Transport", answer + ";mode=\"PLAY\"");
            }
        } else if (method == "PLAY" || method == "PAUSE" || method == "TEARDOWN" || method == "GET_PARAMETER" ||
                   method == "SET_PARAMETER") {
            if (!session) {
                status = 454;
            } else if (method == "PLAY") {
                if (session->videoChannel < 0) {
                    // Audio alone plays, but this camera has no audio to send.
                    Note("conn " + std::to_string(connection.number) +
                         " PLAY without the video set up: nothing to send");
                } else {
                    // A repeated PLAY on the connection that already streams the session is
                    // answered, but the running stream is left alone.
                    if (session->streamingOn != &connection) then = Then::Play;
                    const Clock::time_point now = Clock::now();
                    if (!session->clockStarted) session->clockStart = now;
                    session->clockStarted = true;
                    // The same instant gives `rtptime` below and, through `playStart`, the
                    // timestamp of packet 0, so a stream starting afresh matches its RTP-Info.
                    playStart = now;
                    std::string video;
                    for (const Media& media : Medias())
                        if (media.video) video = ControlUrl(media, base);
                    headers.emplace_back("Range", "npt=0.000-");
                    headers.emplace_back("RTP-Info", "url=" + video + ";seq=" + std::to_string(session->nextSequence) +
                                                         ";rtptime=" + std::to_string(session->TimestampAt(now)));
                }
            } else if (method == "PAUSE") {
                then = Then::Pause;
            } else if (method == "TEARDOWN") {
                then = Then::Teardown;
            }
        } else {
            status = 501;
        }
        if (session && status == 200)
            headers.emplace_back("Session", session->id + ";timeout=" + std::to_string(options.sessionTimeout));
        entry.status = status;
        // Logged before the answer is written, so a test that has seen the answer also finds the
        // request in the log.
        log.requests.push_back(entry);
        Note("conn " + std::to_string(connection.number) + " <- " + method + " " + entry.uri + " CSeq " + entry.cseq +
             " Session [" + entry.session + "] Authorization " + (entry.authorization ? "yes" : "no") +
             (entry.checked ? (entry.refused.empty() ? " verified" : " REFUSED: " + entry.refused) : "") + " -> " +
             std::to_string(status));
    }

    // The stream may run on another connection than the one this request came in on, hence the
    // detour through `streamingOn`. The lock is released before StopStream, which waits for a
    // thread that needs it.
    if (then == Then::Pause || then == Then::Teardown || then == Then::Play) {
        Connection* streaming = nullptr;
        {
            std::lock_guard lock(mutex);
            streaming = session->streamingOn;
        }
        if (streaming != nullptr) StopStream(*streaming);
    }
    // Only now that no thread streams the session.
    if (then == Then::Play) session->playStart = playStart;
    if (then == Then::Teardown) {
        std::lock_guard lock(mutex);
        // Only the map entry goes; `session` here still holds the object.
        sessions.erase(session->id);
    }
    std::string answer = Answer(status, entry.cseq, headers, body, announced);
    if (options.crlfAfterAnswers) answer += "\r\n";
    std::function<void()> after;
    uint64_t firstIndex = 0;
    bool written = false;
    {
        std::lock_guard lock(connection.writeMutex);
        // Puts packet 0 into the same write as the answer, so one read can hand the client both.
        // The streamer then goes on with index 1.
        if (then == Then::Play && options.frameWithPlayAnswer) {
            answer += Frames(connection, *session, 0, after);
            firstIndex = 1;
        }
        written = Write(connection, answer, options.splitAnswers);
    }
    // `after` is empty unless a frame was added, and it counts that frame only if the write went
    // through.
    if (written && after) after();
    // Starting the thread after the write ensures that none of its frames can overtake the PLAY
    // answer.
    if (then == Then::Play && written) StartStream(connection, session, firstIndex);
}

std::string StreamingRtspCamera::Answer(int status, const std::string& cseq,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        const std::string& body, size_t announcedLength) const {
    headers.insert(headers.begin(), {"CSeq", cseq});
    headers.emplace_back("Server", "StreamingRtspCamera");
    // An answer without a body carries no Content-Length, unless a length was set explicitly.
    if (!body.empty() || announcedLength != std::string::npos)
        headers.emplace_back("Content-Length",
                             std::to_string(announcedLength != std::string::npos ? announcedLength : body.size()));
    std::string text = "RTSP/1.0 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    for (auto [name, value] : headers) {
        // Only names are lowered. Values such as session ids and URLs have to keep their case.
        if (options.lowerCaseHeaders)
            std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(std::tolower(c)); });
        text += name + ": " + value + "\r\n";
    }
    return text + "\r\n" + body;
}

// The caller holds `writeMutex` throughout, pauses included, or a frame could land between two
// pieces of an answer. False means that the camera is stopping, its time is up, the client took
// nothing for kStuckWrite, or the socket failed; part of the bytes may have gone out by then.
bool StreamingRtspCamera::Write(Connection& connection, const std::string& bytes, bool split) {
    // Three pieces with pauses between them reach the client in three reads.
    std::vector<std::string_view> pieces;
    const std::string_view all(bytes);
    if (split && bytes.size() >= 3) {
        const size_t third = bytes.size() / 3;
        // The last piece takes the remainder: 100 bytes become 33, 33 and 34.
        pieces = {all.substr(0, third), all.substr(third, third), all.substr(2 * third)};
    } else {
        pieces = {all};
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(kSplitPause);
        size_t sent = 0;
        auto progress = Clock::now();
        while (sent < pieces[i].size()) {
            if (stop || Clock::now() > deadline || Clock::now() - progress > kStuckWrite) return false;
            // MSG_NOSIGNAL turns a closed peer into an error here; otherwise SIGPIPE could end the
            // whole test process.
            const ssize_t n = send(connection.fd, pieces[i].data() + sent, pieces[i].size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return false;
            sent += size_t(n);
            progress = Clock::now();
        }
    }
    return true;
}

// Builds the bytes for packet `index` and moves the session on to the next payload, so each call
// uses up one packet even if the write then fails. The caller must hold `writeMutex` and be the
// only one streaming the session. `after` receives the log update, to be run once the bytes are
// out.
std::string StreamingRtspCamera::Frames(Connection& connection, Session& session, uint64_t index,
                                        std::function<void()>& after) {
    std::string bytes;
    uint64_t stale = 0, crlf = 0;
    const auto frame = [&](int channel, const std::string& packet) {
        bytes += Interleaved(channel, packet);
        ++connection.framesWritten;
        // Stale and RTCP frames count here as well: with strayCrlfEvery at 3, a CR LF follows the
        // third, sixth and ninth frame of the connection.
        if (options.strayCrlfEvery > 0 && connection.framesWritten % uint64_t(options.strayCrlfEvery) == 0) {
            bytes += "\r\n";
            ++crlf;
        }
    };
    if (options.staleSsrc && index % kStaleEvery == 0) {
        frame(session.videoChannel,
              RtpPacket(true, session.staleSequence++, session.staleTimestamp, session.staleSsrc, clip->SomeSlice()));
        // One picture at 25 per second: 90000 / 25 = 3600 ticks.
        session.staleTimestamp += kClockRate / 25;
        ++stale;
    }
    const auto& units = clip->AccessUnits();
    const H264Clip::AccessUnit& unit = units[session.unit % units.size()];
    // The packets of one picture must share a timestamp, so it is taken at the first part only. It
    // comes from the planned time, not the clock: at 50 packets a second, index 10 lies 0.2 s or
    // 18000 ticks after `playStart`.
    if (session.part == 0) {
        const auto when = session.playStart + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(double(index) / options.packetRate));
        session.unitTimestamp = session.TimestampAt(when);
    }
    const bool marker = session.part + 1 == unit.payloads.size();
    const uint16_t sequence = session.nextSequence++;
    const std::string packet =
        RtpPacket(marker, sequence, session.unitTimestamp, session.ssrc, unit.payloads[session.part]);
    frame(session.videoChannel, packet);
    ++session.packetsSent;
    // Leaves out the 12-byte RTP header, since a sender report counts payload octets only.
    session.octetsSent += uint32_t(packet.size() - 12);
    const bool key = unit.key;
    if (marker) {
        session.part = 0;
        ++session.unit;
    } else {
        ++session.part;
    }
    // Copies the values it needs, because the session has already moved on when it runs. It takes
    // `mutex` itself, so it must not be called with that lock held.
    after = [this, stale, crlf, marker, key, sequence] {
        std::lock_guard lock(mutex);
        ++log.packets;
        if (!log.firstSequence) log.firstSequence = sequence;
        log.lastSequence = sequence;
        // log.packets already includes this packet, so a first picture of three packets gives 3.
        if (marker && log.accessUnits == 0) log.firstPicturePackets = log.packets;
        log.accessUnits += marker ? 1 : 0;
        // Counted at the last packet, so a key picture cut short does not count.
        log.keyFrames += marker && key ? 1 : 0;
        log.stalePackets += stale;
        log.strayCrlf += crlf;
        changed.notify_all();
    };
    return bytes;
}

std::string StreamingRtspCamera::RtcpReport(Session& session) {
    // RFC 3550 6.4.1: a sender report without report blocks.
    std::string packet{char(0x80), char(kSenderReport)};
    // RTCP gives the length in 32-bit words less one: the report has 28 bytes, or 7 words, hence
    // 6.
    Put16(packet, 6);
    Put32(packet, session.ssrc);
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wall);
    const double fraction = std::chrono::duration<double>(wall - seconds).count();
    Put32(packet, uint32_t(uint64_t(seconds.count()) + kNtpOffset));
    // The NTP fraction is in units of 2^-32 seconds: half a second becomes 0x80000000.
    Put32(packet, uint32_t(fraction * 4294967296.0));
    Put32(packet, session.TimestampAt(Clock::now()));
    Put32(packet, session.packetsSent);
    Put32(packet, session.octetsSent);
    return packet;
}

// The caller holds `writeMutex`, which guards `nextCseq`. The request is logged before it is
// written, so the reader thread finds the entry however fast the answer comes.
std::string StreamingRtspCamera::CameraRequest(Connection& connection, Session& session, bool withDollar) {
    const int cseq = connection.nextCseq++;
    const std::string method = withDollar ? "SET_PARAMETER" : "OPTIONS";
    std::string text =
        method + " " + Url() + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + session.id + "\r\n";
    if (withDollar) {
        // The "$" in a header and in the body catches a client that takes any "$" for the start of
        // a frame instead of reading by Content-Length.
        const std::string body = "note: $5 a frame\r\n";
        text += "X-Note: price $5\r\nContent-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
    } else {
        text += "\r\n";
    }
    std::lock_guard lock(mutex);
    log.cameraRequests.push_back({connection.number, method, cseq, false, 0});
    Note("conn " + std::to_string(connection.number) + " -> " + method + " CSeq " + std::to_string(cseq));
    return text;
}

void StreamingRtspCamera::StartStream(Connection& connection, const std::shared_ptr<Session>& session,
                                      uint64_t firstIndex) {
    std::lock_guard guard(connection.streamMutex);
    // Assigning to a std::thread that is still joinable ends the program, so an earlier streamer
    // is joined first, even one that has already run out.
    if (connection.streamer.joinable()) {
        connection.streamStop = true;
        connection.streamer.join();
    }
    connection.streamStop = false;
    {
        std::lock_guard lock(mutex);
        session->streamingOn = &connection;
        ++log.plays;
        // Takes back the packet sent with the PLAY answer: with firstIndex 1 and nextSequence 1001
        // the stream started at 1000.
        Note("conn " + std::to_string(connection.number) + " stream starts at sequence " +
             std::to_string(uint16_t(session->nextSequence - firstIndex)));
    }
    connection.streamer =
        std::thread([this, &connection, session, firstIndex] { Stream(connection, session, firstIndex); });
}

// May be called by the reader of another connection; `streamMutex` keeps two callers from joining
// the same thread. It must not run with `mutex` held, nor on the streamer itself, which would wait
// for its own end.
void StreamingRtspCamera::StopStream(Connection& connection) {
    std::lock_guard guard(connection.streamMutex);
    if (!connection.streamer.joinable()) return;
    connection.streamStop = true;
    connection.streamer.join();
    connection.streamStop = false;
}

// Sends one packet per round, paced by `packetRate`, and slips in RTCP reports and camera requests
// when they are due. The session is held by value, so it outlives its removal from the map by
// TEARDOWN or expiry.
void StreamingRtspCamera::Stream(Connection& connection, std::shared_ptr<Session> session, uint64_t firstIndex) {
    const Clock::time_point start = session->playStart;
    // Counted from the start and not from the last packet, so delays do not add up: at 50 packets
    // a second, index 100 is due after 2 s. Late packets follow at once until the schedule is met.
    const auto due = [&](uint64_t index) {
        return start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(double(index) / options.packetRate));
    };
    auto nextReport = start + kRtcpInterval;
    auto nextRequest = start + kCameraRequestInterval;
    bool dollarTurn = true;
    std::string why = "stopped";
    for (uint64_t index = firstIndex;; ++index) {
        // A stop asked for by PAUSE or TEARDOWN finishes the picture under way, unpaced, so
        // that every picture sent is whole.
        bool finishing = connection.streamStop;
        if (finishing && session->part == 0) break;
        if (stop || Clock::now() > deadline) {
            why = "the camera stopped";
            break;
        }
        if (!finishing) {
            bool expired = false;
            {
                std::lock_guard lock(mutex);
                if (options.expireSessions &&
                    Clock::now() - session->lastSeen > std::chrono::seconds(options.sessionTimeout) + kExpiryGrace) {
                    expired = true;
                    ++log.expiredSessions;
                    // Later requests naming the session now get 454. The shutdown below ends the
                    // reader as well, so the client loses the connection too.
                    sessions.erase(session->id);
                }
            }
            if (expired) {
                why = "session " + session->id + " expired: no request for it in " +
                      std::to_string(options.sessionTimeout) + " s + grace";
                shutdown(connection.fd, SHUT_RDWR);
                break;
            }
            const auto when = due(index);
            // Sleeps in steps of at most 10 ms so that a stop is noticed soon, even at a low
            // packet rate.
            while (!stop && !connection.streamStop && Clock::now() < when)
                std::this_thread::sleep_for(std::min<Clock::duration>(when - Clock::now(), kSleepStep));
            if (stop || connection.streamStop) {
                // At index 0 this wraps to the largest value and the loop's ++index brings it back
                // to 0, which is well defined for unsigned numbers.
                --index;  // this packet is not sent yet; go round again to finish or end
                continue;
            }
        }
        std::function<void()> after;
        bool written = false;
        {
            std::lock_guard lock(connection.writeMutex);
            // Building and writing under one lock keeps the frames on the wire in the order in
            // which they were numbered.
            written = Write(connection, Frames(connection, *session, index, after), false);
        }
        if (!written) {
            why = "a write failed";
            break;
        }
        after();
        // While a picture is being finished, no report or request is slipped in between its last
        // packets.
        if (finishing) continue;
        const auto now = Clock::now();
        if (now >= nextReport) {
            // Steps from the planned time and not from `now`, so the reports keep their rhythm.
            nextReport += kRtcpInterval;
            bool crlf = false;
            {
                std::lock_guard lock(connection.writeMutex);
                // RTCP goes out on the channel after the RTP one, as the SETUP answer promised.
                std::string frame = Interleaved(session->videoChannel + 1, RtcpReport(*session));
                ++connection.framesWritten;
                crlf = options.strayCrlfEvery > 0 && connection.framesWritten % uint64_t(options.strayCrlfEvery) == 0;
                if (crlf) frame += "\r\n";
                written = Write(connection, frame, false);
            }
            std::lock_guard lock(mutex);
            log.rtcpPackets += written ? 1 : 0;
            log.strayCrlf += written && crlf ? 1 : 0;
        }
        if ((options.cameraRequestWithDollar || options.cameraOptions) && !holdRequests && now >= nextRequest) {
            nextRequest += kCameraRequestInterval;
            // With both options on, the two kinds take turns, starting with the one that has a
            // "$". With one option on, that kind is sent each time.
            const bool withDollar = options.cameraRequestWithDollar && (dollarTurn || !options.cameraOptions);
            dollarTurn = !dollarTurn;
            std::lock_guard lock(connection.writeMutex);
            Write(connection, CameraRequest(connection, *session, withDollar), options.splitAnswers);
        }
    }
    std::lock_guard lock(mutex);
    // Leaves the pointer alone if another connection has become the session's streamer.
    if (session->streamingOn == &connection) session->streamingOn = nullptr;
    Note("conn " + std::to_string(connection.number) + " stream ends (" + why + ") before sequence " +
         std::to_string(session->nextSequence));
}

// The order must match the m= lines in Sdp, which picks the control values by index. Two forms are
// covered: a relative control for the single video, and absolute URLs where audio comes first.
std::vector<StreamingRtspCamera::Media> StreamingRtspCamera::Medias() const {
    if (options.description != Description::VideoAfterAudioNoRtpmap) return {{"stream=0", true}};
    return {{Url() + "/trackID=1?ctype=audio", false},
            {Url() + "/trackID=2?ctype=backchannel", false},
            {Url() + "/trackID=0?ctype=video", true}};
}

// An absolute control is used as it is. A relative one is appended directly, so `contentBase` has
// to end in a slash.
std::string StreamingRtspCamera::ControlUrl(const Media& media, const std::string& contentBase) const {
    return media.control.rfind("rtsp:", 0) == 0 ? media.control : contentBase + media.control;
}

std::string StreamingRtspCamera::Sdp(const std::string& contentBase) const {
    const std::vector<Media> medias = Medias();
    std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Streaming test camera\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "a=control:*\r\na=range:npt=now-\r\n";
    const std::string fmtp = "a=fmtp:96 packetization-mode=1;profile-level-id=" + clip->ProfileLevelId() +
                             ";sprop-parameter-sets=" + clip->SpropParameterSets() + "\r\n";
    switch (options.description) {
    case Description::H264: sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" + fmtp; break;
    // Only the description changes here: the packets still carry the H.264 clip, so a client that
    // believes the rtpmap picks the wrong codec.
    case Description::H265RtpmapH264Fmtp:
        sdp +=
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 profile-level-id=" + clip->ProfileLevelId() +
            ";packetization-mode=1;sprop-parameter-sets=\r\n";
        break;
    case Description::VideoAfterAudioNoRtpmap:
        // The video section has no rtpmap line, so only its fmtp parameters hint at H.264, and it
        // comes after two audio sections.
        sdp += "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:" + medias[0].control +
               "\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\na=control:" + medias[1].control +
               "\r\nc=SM SM 0.0.0.0\r\nm=video 0 RTP/AVP 96\r\n" + fmtp + "a=control:" + medias[2].control + "\r\n";
        // Returns early because each section already has its control line; the line added below is
        // for descriptions with a single medium.
        return sdp;
    }
    return sdp + "a=control:" + medias[0].control + "\r\n";
}
