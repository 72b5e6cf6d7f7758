#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "eventloop/Callback.h"
#include "session/RtspAuthorization.h"
#include "session/RtspMessage.h"
#include "session/RtspReader.h"

class NetworkThread;

// Caps on what the connection holds for a camera that stops reading or answering.
inline constexpr size_t kMaxUnsentBytes = 256 * 1024;
inline constexpr size_t kMaxPendingRequests = 16;

/// A request the session wrote on the connection itself.
struct RtspRequest {
    uint32_t cseq = 0;
    std::string method;
    std::string uri;
    std::string body;          // with "Content-Type: text/parameters" when not empty
    std::string extraHeaders;  // whole lines, each ending in CR LF
    uint32_t timeoutMs = 0;
    timespec deadline{};
    bool loginRetried = false;
};

/// The RTSP connection of one stream once the session has taken it over from libcurl (after
/// the SETUP answer): it owns the socket, reads "$" frames and RTSP messages off it in any
/// order, writes the session's requests (CSeq going on from libcurl's, Session, User-Agent,
/// Authorization), matches answers to them by CSeq, answers a login challenge once, and
/// answers the camera's own requests. Network thread only.
class RtspConnection : private RtspReader::Sink {
public:
    /// What the connection reports to the session that owns it.
    class Owner {
    public:
        virtual ~Owner() = default;
        /// A whole "$" frame; `arrival` is when the read that brought it was made.
        virtual void OnConnectionFrame(uint8_t channel, std::span<const uint8_t> packet, const timespec& arrival) = 0;
        /// The answer to a request of Send (after one repeat with a login, when asked for one).
        virtual void OnAnswer(const RtspRequest& request, const RtspMessage& answer) = 0;
        /// A request that had no answer within its time.
        virtual void OnNoAnswer(const RtspRequest& request) = 0;
        /// The camera closed the connection or it broke: a libcurl code that says which.
        virtual void OnConnectionLost(int curlCode) = 0;
    };

    struct Counters {
        uint64_t requestsSent = 0;
        uint64_t cameraRequests = 0;    // requests of the camera, each answered
        uint64_t unmatchedAnswers = 0;  // answers with no request of that CSeq waiting
        uint64_t loginRepeats = 0;      // requests sent again with a fresh challenge's login
    };

    /// Takes `fd` (an open, connected TCP socket) and watches it on `thread`.
    RtspConnection(NetworkThread* thread, Owner* owner, int fd, uint32_t nextCSeq, std::string userAgent);
    ~RtspConnection() override;
    RtspConnection(const RtspConnection&) = delete;
    RtspConnection& operator=(const RtspConnection&) = delete;

    void SetSessionId(std::string id) { sessionId = std::move(id); }
    const std::string& SessionId() const { return sessionId; }
    RtspAuthorization& Authorization() { return authorization; }

    /// Writes a request; answers its CSeq, or nothing when the connection is closed or too many
    /// requests wait.
    std::optional<uint32_t> Send(std::string method, std::string uri, uint32_t timeoutMs, std::string body = {},
                                 std::string extraHeaders = {});
    /// Writes one "$" frame (RTCP of the session); false when it could not go out whole.
    bool SendFrame(uint8_t channel, std::span<const uint8_t> packet);
    /// Requests whose deadline passed by `now` are reported (OnNoAnswer) and forgotten.
    void ExpireRequests(const timespec& now);
    /// The earliest deadline of a waiting request.
    std::optional<timespec> NextDeadline() const;
    bool Waiting(std::string_view method) const;

    /// Stops reading and closes the socket; safe inside any report of the connection.
    void Close();
    bool Open() const { return fd >= 0; }
    int Descriptor() const { return fd; }
    const Counters& Count() const { return counters; }
    const RtspReader::Counters& ReaderCount() const { return reader.Count(); }

private:
    bool OnFrame(uint8_t channel, std::span<const uint8_t> packet) override;
    bool OnMessage(RtspMessage& message) override;
    int OnReadable(void* watch);
    void AnswerCameraRequest(const RtspMessage& request);
    /// Puts the request on the wire with a new CSeq.
    bool Write(RtspRequest& request);
    /// Sends `bytes` after what is still unsent; false when the connection broke.
    bool WriteBytes(std::string_view bytes);
    bool Flush();
    void Lost(int curlCode);

    NetworkThread* thread;
    Owner* owner;
    int fd;
    uint32_t nextCSeq;
    std::string userAgent;
    std::string sessionId;
    RtspAuthorization authorization;
    RtspReader reader;
    std::deque<RtspRequest> pending;
    std::string unsent;
    timespec readArrival{};
    MethodCallback<RtspConnection> readableCallback;
    Counters counters;
};
