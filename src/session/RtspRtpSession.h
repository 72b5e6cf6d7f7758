#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "rtp/ReceiverReporter.h"
#include "rtp/RtpPayloadTable.h"
#include "session/InterleavedReader.h"
#include "session/ReorderStage.h"
#include "session/RtpSocketPair.h"
#include "session/RtspRoundTrips.h"
#include "session/RtspHeaders.h"
#include "session/Session.h"

/// Where the RTSP request sequence stands.
enum class RtspState : int32_t {
    Idle = 0,
    Options = 1,  // OPTIONS in flight
    Describe = 2,
    Setup = 3,
    Play = 4,
    Playing = 5,
    Pausing = 6,
    Paused = 7,
    TeardownPending = 8,  // TEARDOWN goes out when the request in flight ends
    Teardown = 9,
    Closing = 10,
};

const char* Name(RtspState state);

/// One media stream pulled with RTSP (OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN) on libcurl's
/// client, its RTP received interleaved on the RTSP connection or over UDP and handed to the
/// parsers of its payload-type table. Network thread only.
class RtspRtpSession : public Session,
                       private RtpSocketPair::Receiver,
                       private InterleavedReader::Sink,
                       private ReorderStage::Sink {
public:
    static constexpr uint32_t kKeepAliveMs = 50'000;
    /// Keep-alives never come closer than this, whatever timeout a server announces.
    static constexpr uint32_t kMinKeepAliveMs = 1'000;
    static constexpr long kTransferTimeoutSeconds = 20;
    /// Receiver reports go out this often while the stream plays (RFC 3550 allows 5 s).
    static constexpr uint32_t kReceiverReportMs = 5'000;
    /// A keep-alive over UDP not answered in this time is given up; the stream goes on.
    static constexpr long kKeepAliveTimeoutSeconds = 5;
    /// How long a stop waits for the request in flight and the TEARDOWN answer before it closes
    /// the connection itself; shorter than the shutdown grace time of the network thread.
    static constexpr uint32_t kStopDeadlineMs = 1'000;
    static constexpr const char* kInterleavedTransport = "RTP/AVP/TCP;unicast;interleaved=0-1";

    /// Counters of what the receive path threw away.
    struct ReceiveCounters {
        uint64_t packets = 0;    // RTP packets built and offered to the table
        uint64_t malformed = 0;  // frames or datagrams that held no valid RTP packet
        uint64_t rtcp = 0;       // interleaved frames on the RTCP channel
        uint64_t otherChannel = 0;  // interleaved frames on a channel the SETUP answer did not name
        uint64_t strayBytes = 0;    // bytes between interleaved frames that began none
        uint64_t receiverReports = 0; // receiver reports sent
        uint64_t kernelDrops = 0;     // RTP datagrams the kernel dropped for a full receive buffer
    };

    /// The keep-alive period for the session timeout a SETUP answer announced: the default,
    /// or about 80% of a shorter timeout.
    static uint32_t KeepAliveIntervalMs(std::optional<uint32_t> timeoutSeconds);

    /// An empty `mediaName` takes the first media of the description.
    RtspRtpSession(std::string url, std::string user, std::string password, NetworkThread* thread,
                   std::string mediaName = {});
    ~RtspRtpSession() override;

    bool Pause() override;
    bool Stop() override;
    bool Renew() override;
    bool IsIdle() override;
    bool SetTransport(StreamTransport kind) override;
    void SetUpHandle() override;
    bool Resume() override;
    int TransferDone(int curlCode) override;
    bool Attach(CURLM* handle) override;

    /// The interleave handler's work on the bytes libcurl delivered: every whole "$" frame on
    /// an RTP channel becomes a packet for the table. Returns the frames read.
    size_t ReceiveInterleaved(std::span<const uint8_t> bytes);
    /// Whether the session reads the interleaved connection itself (between requests).
    bool ReadsConnection() const { return reading; }

    RtspState CurrentRtspState() const { return rtspState; }
    const std::string& StreamUri() const { return streamUri; }
    const std::string& ContentBase() const { return contentBase; }
    const std::string& TransportSpec() const { return transportSpec; }
    const RtspHeaderMap& Headers() const { return headers; }
    RtpPayloadTable& Table() { return table; }
    const RtpSocketPair* SocketPair() const { return socketPair.get(); }
    const ReceiveCounters& Counters() const { return counters; }
    const ReceiverReporter& Reporter() const { return reporter; }
    uint32_t KeepAliveMs() const { return keepAliveMs; }
    /// DESCRIBE, SETUP and PLAY round trips of the last set-up that reached PLAY.
    const RtspTimings& Timings() const { return roundTrips.Last(); }
    /// The reorder window for the next PLAY: milliseconds, 0 = off, -1 = the transport's default.
    void SetReorderWindowMs(int32_t ms) { reorderWindowMs = ms; }
    const ReorderStage& Reorder() const { return reorder; }

private:
    // A request asked for while another transfer is in flight; on the interleaved connection
    // it goes out between two RECEIVEs, since libcurl runs one request at a time per handle.
    enum class Deferred { None, KeepAlive, Renew, Pause, Play };

    static size_t OnInterleaved(void* data, size_t size, size_t count, void* session);
    static size_t OnHeaderLine(char* data, size_t size, size_t count, void* session);
    static size_t OnDescription(char* data, size_t size, size_t count, void* session);
    static size_t Discard(char* data, size_t size, size_t count, void* session);
    static int OnSocketOptions(void* session, curl_socket_t fd, curlsocktype purpose);

    void ReceiveRtp(std::span<const uint8_t> datagram, const timespec& arrival) override;
    void ReceiveKernelDrops(uint32_t count) override;
    void DeliverInOrder(std::span<const uint8_t> packet, const timespec& arrival) override;
    void OnInterleavedFrame(uint8_t channel, std::span<const uint8_t> packet) override;
    // While playing over TCP the session reads the connection itself, between libcurl's
    // requests: libcurl 7.88 gives up on bytes between frames, and a RECEIVE per batch of
    // frames costs a transfer each time.
    void StartReading();
    /// Whether libcurl kept nothing of the connection's bytes after its last transfer.
    bool LibcurlHoldsNothing() const;
    void StopReading();
    int OnConnectionReadable(void* watch);
    /// A request is waiting: stop reading once the frame under way is whole, then send it.
    void FreeConnection();
    void HandOver();
    bool Busy() const { return inFlight || reading; }
    /// TEARDOWN once the connection is free after a stop came during a request or a read.
    int TeardownAfterPending();
    void ReceiveRtcp(std::span<const uint8_t> datagram) override;
    int OnReportTimer(void* arg);
    /// A receiver report about the media's source, on the RTCP channel or port; `last` adds BYE.
    void SendReceiverReport(bool last);
    /// `arrival` zero: the packet arrived just now.
    void DeliverPacket(std::span<const uint8_t> packet, const timespec& arrival);

    bool Interleaved() const;
    void SendRequest(long request);  // a CURL_RTSPREQ_ value
    void SendDeferred(Deferred what);
    int AfterDescribe();
    int AfterSetup(bool resuming);
    int AfterPlay();
    int OnPlayingTransferDone();
    int OnKeepAlive(void* arg);
    int OnStopDeadline(void* arg);
    void CancelTimers();
    /// The end of a stop: sockets closed, state Idle, the session queued for removal.
    int FinishClosing();
    /// Release, answering as TransferDone must: 1 when the session may be gone.
    int ReleaseFromTransfer();
    std::string LocalAddress();
    /// Whether the RTSP connection that the last transfer used has been closed by the peer.
    bool ConnectionLost();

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
    MethodCallback<RtspRtpSession> readableCallback;
    InterleavedReader interleavedReader;
    timespec readArrival{};  // when the interleaved bytes being handed on were read
    bool reading = false;
    bool handOverWanted = false;
    MethodCallback<RtspRtpSession> stopDeadlineCallback;
    Timer* stopDeadlineTimer = nullptr;

    int32_t mediaPayloadType = 0;
    /// RTP channel of the interleaved stream, as the SETUP answer names it; RTCP is the next.
    uint8_t rtpChannel = 0;
    uint32_t mediaClockRate = 0;
    std::optional<uint32_t> announcedSsrc;  // the SETUP answer's ssrc=
    ReceiverReporter reporter;
    uint16_t serverRtcpPort = 0;
    /// The RTSP connection's socket, as libcurl opened it; receiver reports go out on it.
    curl_socket_t controlSocket = CURL_SOCKET_BAD;
    /// Bytes of that connection handed on so far: by libcurl to its callbacks (header lines,
    /// bodies, interleaved frames) and by the session's own reads. Equal to what left the socket
    /// exactly when libcurl holds no piece of a frame back for its next transfer.
    uint64_t bytesHandedOn = 0;
    uint32_t keepAliveMs = kKeepAliveMs;
    std::string describeBody;
    bool inFlight = false;
    long lastRequest = CURL_RTSPREQ_NONE;
    uint64_t deliveredThisRequest = 0;
    /// The camera's OPTIONS answer lists GET_PARAMETER, and it has not refused one yet.
    bool keepAliveWithGetParameter = false;
    bool keepAliveInFlight = false;  // header lines and interleave calls since the request went out
    Deferred deferred = Deferred::None;
    ReceiveCounters counters;
    int32_t reorderWindowMs = -1;
    ReorderStage reorder;
    RtspRoundTrips roundTrips;
};
