#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtp/ReceiverReporter.h"
#include "rtp/RtpPayloadTable.h"
#include "session/ReorderStage.h"
#include "session/RtpSocketPair.h"
#include "session/RtspConnection.h"
#include "session/RtspHeaders.h"
#include "session/RtspRoundTrips.h"
#include "session/Session.h"

/// Where the RTSP request sequence stands. Every change goes through SetRtspState; the values
/// say nothing about order.
///
///   Idle -Attach-> Options -> Describe -> Setup        (libcurl's requests)
///   Setup -answer, connection taken-> Play -> Playing  (the session's own requests from here)
///   any set-up state -Stop-> Teardown -answer, close or deadline-> Closing -> Idle
///   Setup -Stop while SETUP is out-> TeardownPending -SETUP answer-> Teardown
///   a failure with retry -> Idle, and Attach after the retry time starts at Options again.
enum class RtspState : int32_t {
    Idle,
    Options,  // OPTIONS in flight
    Describe,
    Setup,
    Play,
    Playing,
    TeardownPending,  // TEARDOWN goes out when the SETUP in flight ends
    Teardown,
    Closing,
};

const char* Name(RtspState state);

/// One media stream pulled with RTSP. libcurl connects and sends OPTIONS, DESCRIBE and SETUP
/// (with redirects and the login challenge); then the session takes the connection over
/// (RtspConnection) and sends PLAY, the keep-alives and TEARDOWN itself. RTP arrives
/// interleaved on that connection or over UDP and goes to the parsers of its payload-type
/// table. Network thread only.
class RtspRtpSession : public Session,
                       private RtpSocketPair::Receiver,
                       private RtspConnection::Owner,
                       private ReorderStage::Sink {
public:
    static constexpr uint32_t kKeepAliveMs = 50'000;
    /// Keep-alives never come closer than this, whatever timeout a server announces.
    static constexpr uint32_t kMinKeepAliveMs = 1'000;
    static constexpr long kTransferTimeoutSeconds = 20;
    /// Receiver reports go out this often while the stream plays (RFC 3550 allows 5 s).
    static constexpr uint32_t kReceiverReportMs = 5'000;
    /// A keep-alive not answered in this time is forgotten; the next one is a plain OPTIONS.
    static constexpr uint32_t kKeepAliveAnswerMs = 5'000;
    /// How long a stop waits for the TEARDOWN answer before it closes the connection itself;
    /// shorter than the shutdown grace time of the network thread.
    static constexpr uint32_t kStopDeadlineMs = 1'000;
    /// How long a DESCRIBE answer may stand still with a whole description in hand, when the
    /// camera announced a longer body than it sent.
    static constexpr uint32_t kDescribeSettleMs = 1'000;
    static constexpr const char* kInterleavedTransport = "RTP/AVP/TCP;unicast;interleaved=0-1";
    static constexpr const char* kUserAgent = "vidsonde";
    /// What is held of a stream that starts before its PLAY answer; beyond it packets go on at once.
    static constexpr size_t kMaxEarlyBytes = 4 * 1024 * 1024;

    /// Counters of what the receive path threw away or noticed.
    struct ReceiveCounters {
        uint64_t packets = 0;          // RTP packets built and offered to the table
        uint64_t malformed = 0;        // frames or datagrams that held no valid RTP packet
        uint64_t rtcp = 0;             // interleaved frames on the RTCP channel
        uint64_t otherChannel = 0;     // interleaved frames on a channel the SETUP answer did not name
        uint64_t receiverReports = 0;  // receiver reports sent
        uint64_t kernelDrops = 0;      // RTP datagrams the kernel dropped for a full receive buffer
    };

    /// The keep-alive period for the session timeout a SETUP answer announced: the default,
    /// or about 80% of a shorter timeout.
    static uint32_t KeepAliveIntervalMs(std::optional<uint32_t> timeoutSeconds);

    /// An empty `mediaName` takes the first media of the description.
    RtspRtpSession(std::string url, std::string user, std::string password, NetworkThread* thread,
                   std::string mediaName = {});
    ~RtspRtpSession() override;

    bool Stop() override;
    bool Renew() override;
    bool IsIdle() override;
    bool KeepAliveFailing() const override { return keepAliveFailing; }
    bool SourceLeft() const override { return reporter.SourceLeft(); }
    std::optional<CameraClock::Figures> CameraClockFigures() const override { return reporter.Clock().Result(); }
    bool SetTransport(StreamTransport kind) override;
    void SetUpHandle() override;
    int TransferDone(int curlCode) override;
    bool Attach(CURLM* handle) override;

    /// "$" frames as they come off the connection, handed on as the connection does; for tests
    /// and fuzzing. Returns the frames read.
    size_t ReceiveInterleaved(std::span<const uint8_t> bytes);

    RtspState CurrentRtspState() const { return rtspState; }
    const std::string& StreamUri() const { return streamUri; }
    const std::string& ContentBase() const { return contentBase; }
    const std::string& TransportSpec() const { return transportSpec; }
    const RtspHeaderMap& Headers() const { return headers; }
    RtpPayloadTable& Table() { return table; }
    const RtpSocketPair* SocketPair() const { return socketPair.get(); }
    const ReceiveCounters& Counters() const { return counters; }
    /// The connection after the hand-over; null before it and after a failure.
    const RtspConnection* Connection() const { return connection.get(); }
    const ReceiverReporter& Reporter() const { return reporter; }
    uint32_t KeepAliveMs() const { return keepAliveMs; }
    /// DESCRIBE, SETUP and PLAY round trips of the last set-up that reached PLAY.
    const RtspTimings& Timings() const { return roundTrips.Last(); }
    /// The reorder window for the next PLAY: milliseconds, 0 = off, -1 = the transport's default.
    void SetReorderWindowMs(int32_t ms) { reorderWindowMs = ms; }
    const ReorderStage& Reorder() const { return reorder; }

private:
    static size_t OnHeaderLine(char* data, size_t size, size_t count, void* session);
    static size_t OnDescription(char* data, size_t size, size_t count, void* session);
    static size_t Discard(char* data, size_t size, size_t count, void* session);
    static int OnSocketOptions(void* session, curl_socket_t fd, curlsocktype purpose);

    // The receive path.
    void ReceiveRtp(std::span<const uint8_t> datagram, const timespec& arrival) override;
    void ReceiveKernelDrops(uint32_t count) override;
    void ReceiveRtcp(std::span<const uint8_t> datagram) override;
    void DeliverInOrder(std::span<const uint8_t> packet, const timespec& arrival) override;
    void DeliverPacket(std::span<const uint8_t> packet, const timespec& arrival);
    /// An RTP packet of the media off the connection or a socket, into the reorder window, or
    /// held while PLAY waits for its answer.
    void ReceiveMedia(std::span<const uint8_t> packet, const timespec& arrival);
    /// Hands on what came before the PLAY answer, now that the owner takes frames.
    void ReleaseEarlyPackets();
    int OnReportTimer(void* arg);
    /// A receiver report about the media's source, on the RTCP channel or port; `last` adds BYE.
    void SendReceiverReport(bool last);

    // The connection once taken over.
    void OnConnectionFrame(uint8_t channel, std::span<const uint8_t> packet, const timespec& arrival) override;
    void OnAnswer(const RtspRequest& request, const RtspMessage& answer) override;
    void OnNoAnswer(const RtspRequest& request) override;
    void OnConnectionLost(int curlCode) override;
    /// Takes the connection libcurl used for SETUP; false when it is gone.
    bool TakeConnection();
    /// Writes a request of the session's own and keeps the answer timer on the next deadline.
    bool SendOwn(const char* method, const std::string& uri, uint32_t timeoutMs, std::string body = {},
                 std::string extraHeaders = {});
    int OnRequestTimer(void* arg);
    /// A request about the camera's session `sessionId` through libcurl, on a connection of its
    /// own: for a session whose connection has gone. False when it cannot go out now.
    bool SendThroughLibcurl(long request, const std::string& sessionId);

    // The request sequence.
    bool Interleaved() const;
    void SetRtspState(RtspState next, const char* why);
    void SendRequest(long request);  // a CURL_RTSPREQ_ value, through libcurl
    int AfterOptions();
    int AfterDescribe();
    int AfterSetup();
    /// Checks the SETUP answer's Transport against what was asked; false after a release.
    bool AcceptTransport(const TransportParameters& answer, bool& released);
    void SendPlay();
    int AfterPlay();
    int OnKeepAlive(void* arg);
    int OnDescribeSettle(void* arg);
    int OnStopDeadline(void* arg);
    void CancelTimers();
    /// A request failed, or the connection did: retry later or give up, as the owner says.
    /// `detail` tells what was wrong beyond the code and status.
    int Failed(int curlCode, long status, std::string detail = {});
    /// The stream cannot be used as the camera answered: a failure with `detail`.
    int Unusable(long status, std::string detail);
    /// TEARDOWN on the connection when it is open and something is set up; else the end.
    int Teardown();
    /// The end of a stop: sockets closed, state Idle, the session queued for removal.
    int FinishClosing();
    /// Release, answering as TransferDone must: 1 when the session may be gone.
    int ReleaseFromTransfer();
    std::string LocalAddress();

    std::string streamUri;
    std::string contentBase;
    std::string mediaName;
    std::string transportSpec = kInterleavedTransport;
    RtspState rtspState = RtspState::Idle;
    RtspHeaderMap headers;
    std::unique_ptr<RtpSocketPair> socketPair;
    RtpPayloadTable table;
    MethodCallback<RtspRtpSession> keepAliveCallback;
    Timer* keepAliveTimer = nullptr;
    MethodCallback<RtspRtpSession> reportCallback;
    Timer* reportTimer = nullptr;
    MethodCallback<RtspRtpSession> stopDeadlineCallback;
    Timer* stopDeadlineTimer = nullptr;
    MethodCallback<RtspRtpSession> requestCallback;
    Timer* requestTimer = nullptr;
    MethodCallback<RtspRtpSession> describeSettleCallback;
    Timer* describeSettleTimer = nullptr;

    /// A connection cache of the session's own: libcurl never lends one session's connection
    /// to another (a camera may tie its login nonce to the connection, and after SETUP the
    /// connection is the session's alone).
    CURLSH* share = nullptr;
    std::unique_ptr<RtspConnection> connection;
    /// The login challenges of the last 401 libcurl saw, and the answers since: the session's
    /// own requests go on with that login (and, for Digest, with the nonce count after them).
    std::vector<std::string> loginChallenges;
    uint32_t answersSinceChallenge = 0;
    bool collectingChallenges = false;
    /// The camera's session of a connection that broke, for a TEARDOWN if a stop comes before
    /// the retry.
    std::string orphanSession;
    std::string localAddress;  // of the RTSP connection, for receiver reports
    std::string peerAddress;   // the camera's, for RTCP over UDP

    int32_t mediaPayloadType = 0;
    /// RTP channel of the interleaved stream, as the SETUP answer names it; RTCP is the next.
    uint8_t rtpChannel = 0;
    uint32_t mediaClockRate = 0;
    std::optional<uint32_t> announcedSsrc;  // the SETUP answer's ssrc=
    ReceiverReporter reporter;
    uint16_t serverRtcpPort = 0;
    uint32_t keepAliveMs = kKeepAliveMs;
    std::string describeBody;
    bool inFlight = false;  // a libcurl request is out
    long lastRequest = CURL_RTSPREQ_NONE;
    /// The camera's OPTIONS answer lists GET_PARAMETER, and it has not refused one yet.
    bool keepAliveWithGetParameter = false;
    bool keepAliveFailing = false;
    ReceiveCounters counters;
    /// Packets that came before the PLAY answer, as some servers send them.
    struct EarlyPacket {
        std::vector<uint8_t> bytes;
        timespec arrival{};
    };
    std::vector<EarlyPacket> earlyPackets;
    size_t earlyBytes = 0;
    int32_t reorderWindowMs = -1;
    ReorderStage reorder;
    RtspRoundTrips roundTrips;
};
