/*
 * Drives one RTSP socket in both directions. Outgoing text and frames pass through WriteBytes into
 * `unsent`, which Flush drains into the socket; incoming bytes go from OnReadable into the reader,
 * which calls back OnFrame and OnMessage. `pending` holds a request from Send until its answer,
 * its deadline or Close removes it. An `fd` of -1 marks the connection closed, and because the
 * owner may close it inside a report, `fd` is tested again afterwards. For the same reason the
 * owner must not destroy the connection within a report.
 */
#include "session/RtspConnection.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"

namespace {

// One read takes what a busy stream brings between two loop iterations.
constexpr size_t kReadBytes = 64 * 1024;
// Reads per readiness, so that one fast camera cannot keep the loop from the others.
constexpr int kReadsPerWake = 4;

}  // namespace

RtspConnection::RtspConnection(NetworkThread* thread, Owner* owner, int fd, uint32_t nextCSeq, std::string userAgent)
    : thread(thread),
      owner(owner),
      fd(fd),
      nextCSeq(nextCSeq),
      userAgent(std::move(userAgent)),
      readableCallback(this, &RtspConnection::OnReadable) {
    thread->WatchSocket(fd, &readableCallback);
}

RtspConnection::~RtspConnection() { Close(); }

void RtspConnection::Close() {
    if (fd < 0) return;
    // Unwatched before it is closed: the system may give the same descriptor number to the next
    // socket opened.
    thread->UnwatchSocket(fd);
    ::close(fd);
    fd = -1;
    // Waiting requests are dropped without OnNoAnswer; an owner that needs them settled does so
    // itself.
    pending.clear();
    unsent.clear();
}

// Closes before reporting, so the owner finds the connection already closed, and the `fd` test
// keeps a second failure from being reported again.
void RtspConnection::Lost(int curlCode) {
    if (fd < 0) return;
    Close();
    owner->OnConnectionLost(curlCode);
}

std::optional<uint32_t> RtspConnection::Send(std::string method, std::string uri, uint32_t timeoutMs, std::string body,
                                             std::string extraHeaders) {
    if (fd < 0 || pending.size() >= kMaxPendingRequests) return std::nullopt;
    RtspRequest request;
    request.method = std::move(method);
    request.uri = std::move(uri);
    request.body = std::move(body);
    request.extraHeaders = std::move(extraHeaders);
    request.timeoutMs = timeoutMs;
    // Write comes first because it assigns the CSeq that answers are matched by. When it fails,
    // OnConnectionLost has already run before Send returns nothing.
    if (!Write(request)) return std::nullopt;
    const uint32_t cseq = request.cseq;
    pending.push_back(std::move(request));
    return cseq;
}

bool RtspConnection::Write(RtspRequest& request) {
    request.cseq = nextCSeq++;
    // Widened before multiplying: in 32 bits, timeouts from 4294968 ms (about 72 minutes) would
    // wrap.
    request.deadline = AddMicroseconds(MonotonicNow(), uint64_t(request.timeoutMs) * 1000);
    std::string text =
        request.method + " " + request.uri + " RTSP/1.0\r\nCSeq: " + std::to_string(request.cseq) + "\r\n";
    if (!sessionId.empty()) text += "Session: " + sessionId + "\r\n";
    // Computed anew for each write, since a Digest response covers the method and URI and uses up
    // one nonce count.
    if (const auto login = authorization.Header(request.method, request.uri))
        text += "Authorization: " + *login + "\r\n";
    if (!userAgent.empty()) text += "User-Agent: " + userAgent + "\r\n";
    text += request.extraHeaders;
    if (!request.body.empty())
        text += "Content-Type: text/parameters\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n";
    text += "\r\n";
    text += request.body;
    ++counters.requestsSent;
    return WriteBytes(text);
}

bool RtspConnection::SendFrame(uint8_t channel, std::span<const uint8_t> packet) {
    if (fd < 0 || packet.size() > 0xFFFF) return false;
    // A report behind a request that is still going out would only add to the backlog.
    if (!unsent.empty()) return false;
    // The length goes high byte first: a packet of 300 bytes gives 0x01 0x2C.
    std::string frame = {'$', char(channel), char(packet.size() >> 8), char(packet.size() & 0xFF)};
    frame.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    return WriteBytes(frame);
}

bool RtspConnection::WriteBytes(std::string_view bytes) {
    if (fd < 0) return false;
    if (unsent.size() + bytes.size() > kMaxUnsentBytes) {
        // The camera has stopped reading for a long time.
        Lost(CURLE_SEND_ERROR);
        return false;
    }
    // What is written is never cut: a piece the socket did not take waits for the next chance.
    unsent.append(bytes);
    return Flush();
}

// True means the connection is still open, not that everything went out. Bytes left over are tried
// again by the next write, readable wake or ExpireRequests.
bool RtspConnection::Flush() {
    while (!unsent.empty() && fd >= 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        const ssize_t sent = ::send(fd, unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            Lost(CURLE_SEND_ERROR);
            return false;
        }
        unsent.erase(0, size_t(sent));
    }
    return fd >= 0;
}

void RtspConnection::ExpireRequests(const timespec& now) {
    Flush();
    while (fd >= 0) {
        const auto late = std::find_if(pending.begin(), pending.end(),
                                       [&](const RtspRequest& request) { return NotLater(request.deadline, now); });
        if (late == pending.end()) return;
        // Taken out of the queue before the report, because the owner may call Send or Close there
        // and invalidate the iterator; the search then starts over.
        const RtspRequest request = std::move(*late);
        pending.erase(late);
        owner->OnNoAnswer(request);
    }
}

std::optional<timespec> RtspConnection::NextDeadline() const {
    std::optional<timespec> earliest;
    // Timeouts differ per request, so the oldest request need not be the first to expire.
    for (const RtspRequest& request : pending)
        if (!earliest || NotLater(request.deadline, *earliest)) earliest = request.deadline;
    return earliest;
}

bool RtspConnection::Waiting(std::string_view method) const {
    return std::any_of(pending.begin(), pending.end(),
                       [&](const RtspRequest& request) { return request.method == method; });
}

int RtspConnection::OnReadable(void*) {
    thread_local std::array<uint8_t, kReadBytes> buffer;
    if (!Flush()) return 0;
    for (int reads = 0; reads < kReadsPerWake && fd >= 0; ++reads) {
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) {
            Lost(received == 0 ? CURLE_GOT_NOTHING : CURLE_RECV_ERROR);
            return 0;
        }
        // One clock read per read: the frames in it arrived together.
        readArrival = MonotonicNow();
        reader.Feed({buffer.data(), size_t(received)}, *this);
        // A read that did not fill the buffer has most likely emptied the socket, which saves a
        // further call just to get EAGAIN.
        if (size_t(received) < buffer.size()) return 0;
    }
    return 0;
}

bool RtspConnection::OnFrame(uint8_t channel, std::span<const uint8_t> packet) {
    owner->OnConnectionFrame(channel, packet, readArrival);
    return fd >= 0;
}

bool RtspConnection::OnMessage(RtspMessage& message) {
    if (message.request) {
        AnswerCameraRequest(message);
        return fd >= 0;
    }
    const auto cseq = message.CSeq();
    const auto found = std::find_if(pending.begin(), pending.end(),
                                    [&](const RtspRequest& request) { return cseq && request.cseq == *cseq; });
    // Also reached by an answer without a CSeq and by one that arrives after its request expired.
    if (found == pending.end()) {
        ++counters.unmatchedAnswers;
        return true;
    }
    RtspRequest request = std::move(*found);
    pending.erase(found);
    if (message.status == 401 && !request.loginRetried) {
        // The camera wants a login (again, or a fresh nonce): answered once with its challenge.
        bool usable = false;
        // Challenge keeps a stronger held challenge over a weaker new one, so the old one is
        // dropped first.
        if (!message.challenges.empty()) authorization.ForgetChallenge();
        // Challenge stands left of `||` so that it runs for each value, even once a usable one was
        // found.
        for (const std::string& challenge : message.challenges) usable = authorization.Challenge(challenge) || usable;
        if (usable) {
            request.loginRetried = true;
            ++counters.loginRepeats;
            // The repeat gets a new CSeq and a full new timeout: a request sent as 7 may come back
            // to the owner as 8, unlike the number Send returned. A second 401 goes to the owner.
            if (!Write(request)) return false;
            pending.push_back(std::move(request));
            return fd >= 0;
        }
    }
    owner->OnAnswer(request, message);
    return fd >= 0;
}

void RtspConnection::AnswerCameraRequest(const RtspMessage& request) {
    ++counters.cameraRequests;
    // A SET_PARAMETER without a body sets nothing, so it can be accepted; one with a body gets
    // 501.
    const bool known = request.method == "OPTIONS" || request.method == "GET_PARAMETER" ||
                       (request.method == "SET_PARAMETER" && request.body.empty());
    std::string answer = known ? "RTSP/1.0 200 OK\r\n" : "RTSP/1.0 501 Not Implemented\r\n";
    if (const auto cseq = request.CSeq()) answer += "CSeq: " + std::to_string(*cseq) + "\r\n";
    if (request.method == "OPTIONS") answer += "Public: OPTIONS, GET_PARAMETER, SET_PARAMETER\r\n";
    if (!userAgent.empty()) answer += "Server: " + userAgent + "\r\n";
    answer += "\r\n";
    WriteBytes(answer);
}
