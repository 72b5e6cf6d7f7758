#include "session/RtspRtpSession.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <random>

#include "common/SocketHelpers.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/Timer.h"
#include "rtp/ByteReader.h"
#include "rtp/RtpPacket.h"
#include "rtp/RtpParser.h"
#include "session/ControlUrl.h"
#include "session/InterleavedFrame.h"
#include "session/SdpDescription.h"

namespace {

constexpr const char* kRenewBody = "Renew-Stream: yes\r\n";

// Built once, for the life of the process.
curl_slist* BlocksizeHeaders() {
    struct List {
        curl_slist* list = curl_slist_append(nullptr, "Blocksize: 65535");
        ~List() { curl_slist_free_all(list); }
    };
    static List headers;
    return headers.list;
}

bool IsSetUp(RtspState state) { return state >= RtspState::Setup && state <= RtspState::TeardownPending; }

}  // namespace

const char* Name(RtspState state) {
    switch (state) {
    case RtspState::Idle: return "Idle";
    case RtspState::Options: return "Options";
    case RtspState::Describe: return "Describe";
    case RtspState::Setup: return "Setup";
    case RtspState::Play: return "Play";
    case RtspState::Playing: return "Playing";
    case RtspState::Pausing: return "Pausing";
    case RtspState::Paused: return "Paused";
    case RtspState::TeardownPending: return "TeardownPending";
    case RtspState::Teardown: return "Teardown";
    case RtspState::Closing: return "Closing";
    }
    return "Unknown";
}

uint32_t RtspRtpSession::KeepAliveIntervalMs(std::optional<uint32_t> timeoutSeconds) {
    if (!timeoutSeconds) return kKeepAliveMs;
    // A request every 80% of the timeout leaves room for one slow answer.
    const uint64_t ms = uint64_t(*timeoutSeconds) * 800;
    return static_cast<uint32_t>(std::clamp<uint64_t>(ms, kMinKeepAliveMs, kKeepAliveMs));
}

RtspRtpSession::RtspRtpSession(std::string url, std::string user, std::string password, NetworkThread* thread,
                               std::string mediaName)
    : Session(std::move(url), std::move(user), std::move(password), thread),
      mediaName(std::move(mediaName)),
      keepAliveCallback(this, &RtspRtpSession::OnKeepAlive),
      reportCallback(this, &RtspRtpSession::OnReportTimer),
      readableCallback(this, &RtspRtpSession::OnConnectionReadable),
      stopDeadlineCallback(this, &RtspRtpSession::OnStopDeadline),
      reporter(std::random_device{}()),
      reorder(thread, this) {
    reportTimer = thread->CreateTimer(&reportCallback, kReceiverReportMs, true);
    keepAliveTimer = thread->CreateTimer(&keepAliveCallback, kKeepAliveMs, true);
    stopDeadlineTimer = thread->CreateTimer(&stopDeadlineCallback, kStopDeadlineMs, false);
    BlocksizeHeaders();
    timeoutSeconds = kTransferTimeoutSeconds;
    payloadTable = &table;
}

RtspRtpSession::~RtspRtpSession() {
    StopReading();
    thread->CancelTimer(keepAliveTimer);
    thread->CancelTimer(stopDeadlineTimer);
    thread->CancelTimer(reportTimer);
    socketPair.reset();
}

bool RtspRtpSession::Interleaved() const {
    return transport == StreamTransport::RtspInterleaved || transport == StreamTransport::RtspBlocksize;
}

// ---- handle and libcurl callbacks -----------------------------------------------------------

namespace {
// Local ports asked for by the RTSP connections (see SetUpHandle); libcurl takes the first free
// port from the one asked for on.
constexpr long kFirstLocalPort = 33000;
constexpr long kLocalPortSpan = 20000;
constexpr long kLocalPortRange = 10000;
constexpr long kConnectionMaxAgeSeconds = 24 * 3600;
}  // namespace

void RtspRtpSession::SetUpHandle() {
    Session::SetUpHandle();
    if (easy == nullptr) return;
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "rtsp");
#else
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_RTSP));
#endif
    curl_easy_setopt(easy, CURLOPT_INTERLEAVEDATA, this);
    curl_easy_setopt(easy, CURLOPT_INTERLEAVEFUNCTION, &RtspRtpSession::OnInterleaved);
    curl_easy_setopt(easy, CURLOPT_RTSP_STREAM_URI, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &RtspRtpSession::OnHeaderLine);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &RtspRtpSession::OnSocketOptions);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    controlSocket = CURL_SOCKET_BAD;
    // Without a write handler libcurl would print answer bodies on standard output.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RtspRtpSession::Discard);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    // libcurl would hand this session's connection to another session of the same camera while
    // it sits idle between two requests (between two RECEIVEs, for one): RTSP requests and
    // interleaved data would then cross between sessions. libcurl reuses a connection only for
    // a transfer that asked for the same local port, so each handle asks for a port of its own.
    static std::atomic<uint32_t> handles{0};
    const long localPort = kFirstLocalPort + long(handles.fetch_add(1) % kLocalPortSpan);
    curl_easy_setopt(easy, CURLOPT_LOCALPORT, localPort);
    // Between two requests the session reads the connection itself, so libcurl sees it idle for
    // up to a keep-alive period; it must not retire it as too old meanwhile.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kConnectionMaxAgeSeconds);
    curl_easy_setopt(easy, CURLOPT_LOCALPORTRANGE, kLocalPortRange);
}

// libcurl hands over each "$" frame whole, header included. No exception may cross back.
size_t RtspRtpSession::OnInterleaved(void* data, size_t size, size_t count, void* session) {
    const size_t length = size * count;
    try {
        static_cast<RtspRtpSession*>(session)->bytesHandedOn += length;
        static_cast<RtspRtpSession*>(session)->ReceiveInterleaved({static_cast<const uint8_t*>(data), length});
    } catch (...) {
    }
    return length;
}

size_t RtspRtpSession::OnHeaderLine(char* data, size_t size, size_t count, void* session) {
    const size_t length = size * count;
    try {
        auto* self = static_cast<RtspRtpSession*>(session);
        self->bytesHandedOn += length;
        ++self->deliveredThisRequest;
        FileHeaderLine(self->headers, std::string_view(data, length));
    } catch (...) {
    }
    return length;
}

// The body may come in several pieces; it is parsed whole when DESCRIBE has finished.
size_t RtspRtpSession::OnDescription(char* data, size_t size, size_t count, void* session) {
    const size_t length = size * count;
    try {
        auto* self = static_cast<RtspRtpSession*>(session);
        self->bytesHandedOn += length;
        const size_t room = kMaxSdpBodyBytes - std::min(kMaxSdpBodyBytes, self->describeBody.size());
        self->describeBody.append(data, std::min(room, length));
    } catch (...) {
    }
    return length;
}

size_t RtspRtpSession::Discard(char*, size_t size, size_t count, void* session) {
    if (session != nullptr) static_cast<RtspRtpSession*>(session)->bytesHandedOn += size * count;
    return size * count;
}


int RtspRtpSession::OnSocketOptions(void* session, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        // Called only while this handle connects, so the session is there. The socket is used
        // only while a RECEIVE of this handle runs, when it is the open connection: a new
        // connection would have come through here again.
        static_cast<RtspRtpSession*>(session)->controlSocket = fd;
        static_cast<RtspRtpSession*>(session)->bytesHandedOn = 0;
        if (int bytes = ReceiveBufferSize(); bytes > 0) (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    return CURL_SOCKOPT_OK;
}

// ---- receive path -------------------------------------------------------------------------

size_t RtspRtpSession::ReceiveInterleaved(std::span<const uint8_t> bytes) {
    ++deliveredThisRequest;
    readArrival = MonotonicNow();
    ByteReader reader(bytes);
    size_t frames = 0;
    // Each pass consumes at least a frame header, so the loop ends within the bytes.
    while (reader.Remaining() > 0) {
        const auto frame = InterleavedFrame::Read(reader);
        if (!frame) {
            // Not "$", or a length beyond what arrived: nothing in it can be trusted.
            ++counters.malformed;
            break;
        }
        ++frames;
        OnInterleavedFrame(frame->channel, frame->packet);
    }
    return frames;
}

void RtspRtpSession::OnInterleavedFrame(uint8_t channel, std::span<const uint8_t> packet) {
    if (channel == rtpChannel) {
        reorder.Receive(packet, readArrival);
    } else if (channel == rtpChannel + 1) {
        ++counters.rtcp;
        ReceiveRtcp(packet);
    } else {
        // Another stream's channel: none of this media's packets.
        ++counters.otherChannel;
    }
}

void RtspRtpSession::StartReading() {
    if (reading || controlSocket == CURL_SOCKET_BAD) return;
    // Only called when libcurl holds nothing: the connection is at a frame boundary.
    interleavedReader.Reset();
    thread->WatchSocket(controlSocket, &readableCallback);
    reading = true;
    handOverWanted = false;
}

bool RtspRtpSession::LibcurlHoldsNothing() const {
    if (controlSocket == CURL_SOCKET_BAD) return false;
    const auto read = BytesReadFromSocket(controlSocket);
    return read && *read == bytesHandedOn;
}

void RtspRtpSession::StopReading() {
    if (!reading) return;
    thread->UnwatchSocket(controlSocket);
    reading = false;
    handOverWanted = false;
}

int RtspRtpSession::OnConnectionReadable(void*) {
    if (!reading) return 0;
    thread_local std::array<uint8_t, 65536> buffer;
    // With a request waiting, nothing beyond the frame under way is taken: the rest is libcurl's.
    const size_t room = handOverWanted ? interleavedReader.BytesToBoundary() : buffer.size();
    if (room == 0) {
        HandOver();
        return 0;
    }
    const ssize_t received = recv(controlSocket, buffer.data(), room, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    if (received <= 0) {
        // The camera closed the connection, or it broke: what a RECEIVE would have reported.
        StopReading();
        TransferDone(received == 0 ? CURLE_GOT_NOTHING : CURLE_RECV_ERROR);
        return 0;
    }
    bytesHandedOn += uint64_t(received);
    const uint64_t skippedBefore = interleavedReader.SkippedBytes();
    // One clock read per read: the frames in it arrived together.
    readArrival = MonotonicNow();
    interleavedReader.Feed({buffer.data(), size_t(received)}, *this);
    counters.strayBytes += interleavedReader.SkippedBytes() - skippedBefore;
    if (handOverWanted && interleavedReader.AtBoundary()) HandOver();
    return 0;
}

void RtspRtpSession::FreeConnection() {
    if (!reading) return;
    handOverWanted = true;
    if (interleavedReader.AtBoundary()) HandOver();
}

void RtspRtpSession::HandOver() {
    StopReading();
    if (rtspState == RtspState::TeardownPending) {
        TeardownAfterPending();
        return;
    }
    const Deferred what = deferred;
    deferred = Deferred::None;
    if (what != Deferred::None)
        SendDeferred(what);
    else
        StartReading();
}

void RtspRtpSession::ReceiveRtp(std::span<const uint8_t> datagram, const timespec& arrival) {
    reorder.Receive(datagram, arrival);
}

void RtspRtpSession::DeliverInOrder(std::span<const uint8_t> packet, const timespec& arrival) {
    DeliverPacket(packet, arrival);
}

// Loss in this host, not the camera's: kept apart in the media's statistics.
void RtspRtpSession::ReceiveKernelDrops(uint32_t count) {
    counters.kernelDrops += count;
    for (const RtpPayloadTable::Entry& entry : table.Entries()) {
        if (entry.payloadType != mediaPayloadType || entry.parser == nullptr) continue;
        if (StreamStatistics* statistics = entry.parser->Statistics()) statistics->kernelDrops += count;
    }
}

void RtspRtpSession::DeliverPacket(std::span<const uint8_t> bytes, const timespec& arrival) {
    auto packet = BuildRtpPacket(bytes);
    if (!packet) {
        ++counters.malformed;
        return;
    }
    packet->arrival = arrival;
    const bool now = arrival.tv_sec == 0 && arrival.tv_nsec == 0;
    if (packet->PayloadType() == mediaPayloadType)
        reporter.OnRtp(packet->Ssrc(), packet->Sequence(), packet->Timestamp(), now ? MonotonicNow() : arrival);
    // Data that resumes after the watchdog fired means the stream recovered; a retry under way
    // after a failure has its own course.
    if (state == SessionState::Recovering && !retryTimer->armed) state = SessionState::Streaming;
    // Packets still on their way after PAUSE must not wake the watchdog that PAUSE stopped.
    if (rtspState != RtspState::Pausing && rtspState != RtspState::Paused && deferred != Deferred::Pause)
        KickDataTimer();
    ++counters.packets;
    // A packet nobody takes is freed with `packet`.
    table.DispatchPacket(packet);
}

void RtspRtpSession::ReceiveRtcp(std::span<const uint8_t> datagram) { reporter.OnRtcp(datagram, MonotonicNow()); }

int RtspRtpSession::OnReportTimer(void*) {
    if (rtspState == RtspState::Playing) SendReceiverReport(false);
    return 0;
}

void RtspRtpSession::SendReceiverReport(bool last) {
    if (easy == nullptr) return;
    const auto built = reporter.Report(MonotonicNow(), "vidsonde@" + LocalAddress(), last);
    if (!built) return;
    const std::vector<uint8_t>& report = *built;
    bool sent = false;
    if (Interleaved()) {
        // Only while libcurl merely reads (a RECEIVE) or rests: a request it writes must not be cut.
        if ((inFlight && lastRequest != CURL_RTSPREQ_RECEIVE) || controlSocket == CURL_SOCKET_BAD) return;
        const curl_socket_t fd = controlSocket;
        std::vector<uint8_t> frame{'$', uint8_t(rtpChannel + 1), uint8_t(report.size() >> 8), uint8_t(report.size())};
        frame.insert(frame.end(), report.begin(), report.end());
        sent = send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(frame.size());
    } else if (socketPair && transport == StreamTransport::UdpUnicast) {
        char* address = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address) != CURLE_OK || address == nullptr) return;
        sent = socketPair->SendRtcp(report, address, serverRtcpPort);
    }
    if (sent) ++counters.receiverReports;
}

// ---- requests -----------------------------------------------------------------------------

void RtspRtpSession::SendRequest(long request) {
    if (easy == nullptr) return;
    // Never two readers of one connection.
    StopReading();
    if (multi != nullptr) curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_RTSP_REQUEST, request);
    roundTrips.Sent(request, MonotonicNow());
    lastRequest = request;
    deliveredThisRequest = 0;
    inFlight = multi != nullptr && curl_multi_add_handle(multi, easy) == CURLM_OK;
}

void RtspRtpSession::SendDeferred(Deferred what) {
    switch (what) {
    case Deferred::None:
        break;
    case Deferred::KeepAlive:
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RtspRtpSession::Discard);
        // Over UDP the answer only keeps the session; waiting long for it helps nobody. On the
        // interleaved connection a time-out would close the stream, so the usual one holds.
        if (!Interleaved()) curl_easy_setopt(easy, CURLOPT_TIMEOUT, kKeepAliveTimeoutSeconds);
        SendRequest(keepAliveWithGetParameter ? CURL_RTSPREQ_GET_PARAMETER : CURL_RTSPREQ_OPTIONS);
        keepAliveInFlight = true;
        break;
    case Deferred::Renew:
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kRenewBody);
        SendRequest(CURL_RTSPREQ_SET_PARAMETER);
        break;
    case Deferred::Pause:
        SendRequest(CURL_RTSPREQ_PAUSE);
        rtspState = RtspState::Pausing;
        break;
    case Deferred::Play:
        curl_easy_setopt(easy, CURLOPT_RTSP_STREAM_URI, contentBase.c_str());
        SendRequest(CURL_RTSPREQ_PLAY);
        rtspState = RtspState::Play;
        // What the window held belongs to the stream before; the new one starts a sequence.
        reorder.Restart(ReorderStage::WindowMsFor(reorderWindowMs, !Interleaved()), mediaPayloadType);
        table.ResetParsers(mediaPayloadType);
        if (announcedSsrc) table.ExpectSsrc(mediaPayloadType, *announcedSsrc);
        reporter.Restart(mediaClockRate, announcedSsrc);
        break;
    }
}

bool RtspRtpSession::Attach(CURLM* handle) {
    if (state != SessionState::Idle && state != SessionState::Recovering) return false;
    if (easy == nullptr) SetUpHandle();
    multi = handle;
    if (easy == nullptr) return false;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RtspRtpSession::Discard);
    curl_easy_setopt(easy, CURLOPT_RTSP_REQUEST, long(CURL_RTSPREQ_OPTIONS));
    // A new RTSP session: forget the identifier of an earlier one.
    curl_easy_setopt(easy, CURLOPT_RTSP_SESSION_ID, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
    inFlight = true;
    lastRequest = CURL_RTSPREQ_OPTIONS;
    deliveredThisRequest = 0;
    deferred = Deferred::None;
    describeBody.clear();
    headers.erase("Public");
    keepAliveInFlight = false;
    rtspState = RtspState::Options;
    state = SessionState::Starting;
    roundTrips.BeginSetUp();
    return true;
}

bool RtspRtpSession::Pause() {
    if (rtspState != RtspState::Playing) return false;
    thread->CancelTimer(dataTimer);
    thread->CancelTimer(retryTimer);
    if (!Busy()) {
        SendDeferred(Deferred::Pause);
        return true;
    }
    deferred = Deferred::Pause;
    FreeConnection();
    return true;
}

bool RtspRtpSession::Renew() {
    if (rtspState != RtspState::Playing) return false;
    if (!Busy()) {
        SendDeferred(Deferred::Renew);
        return true;
    }
    if (deferred == Deferred::None || deferred == Deferred::KeepAlive) deferred = Deferred::Renew;
    FreeConnection();
    return true;
}

bool RtspRtpSession::Resume() {
    if (rtspState != RtspState::Playing && rtspState != RtspState::Paused) return false;
    if (!Busy()) {
        SendDeferred(Deferred::Play);
        return true;
    }
    deferred = Deferred::Play;
    FreeConnection();
    return true;
}

bool RtspRtpSession::IsIdle() { return rtspState == RtspState::Idle; }

bool RtspRtpSession::SetTransport(StreamTransport kind) {
    const int value = static_cast<int>(kind);
    if (IsSetUp(rtspState) || value < 1 || value > 8) return false;
    if (kind == StreamTransport::PlainRtpMulticast || kind == StreamTransport::HttpMultipart) return false;
    transport = kind;
    return true;
}

int RtspRtpSession::OnKeepAlive(void*) {
    // Servers built on common embedded RTSP libraries reclaim a session that sent no request
    // within its timeout whatever the transport, so the interleaved connection gets them too.
    if (!IsSetUp(rtspState)) return 0;
    if (!Busy()) {
        SendDeferred(Deferred::KeepAlive);
        return 0;
    }
    if (deferred == Deferred::None) deferred = Deferred::KeepAlive;
    FreeConnection();
    return 0;
}

void RtspRtpSession::CancelTimers() {
    thread->CancelTimer(keepAliveTimer);
    thread->CancelTimer(reportTimer);
    thread->CancelTimer(dataTimer);
    thread->CancelTimer(retryTimer);
}

bool RtspRtpSession::Stop() {
    {
        // The parsers count what the window still holds before the stream ends.
        LifeGuard guard(*this);
        reorder.Flush();
        if (!guard.Alive()) return true;
    }
    if (!restarting) {
        // A stop overrides a restart under way; the watchdog's own stop does not count as one.
        stopRequested = true;
        if (state == SessionState::RestartPending) state = SessionState::Stopping;
    }
    if (state == SessionState::Idle) {
        Detach();
        return true;
    }
    // A frozen camera may never end the request in flight, finish the frame under way nor answer
    // TEARDOWN.
    if ((stopRequested || reading) && !stopDeadlineTimer->armed)
        thread->ArmTimer(stopDeadlineTimer, stopDeadlineTimer->intervalUs, false, nullptr);
    if (rtspState == RtspState::TeardownPending || rtspState == RtspState::Teardown) return false;
    const bool setUp = IsSetUp(rtspState);
    // Taking the handle off the interleaved connection mid-request would close it under the
    // stream; TEARDOWN waits for the request in flight to end, or the frame under way.
    if (setUp && Interleaved() && state != SessionState::Recovering && Busy()) {
        rtspState = RtspState::TeardownPending;
        deferred = Deferred::None;
        FreeConnection();
        return false;
    }
    CancelTimers();
    if (state <= SessionState::Recovering) state = SessionState::Stopping;
    if (setUp) {
        // After a failure the handle is a fresh one that knows nothing of the camera's session.
        const auto session = headers.find("Session");
        if (session != headers.end()) {
            const std::string id = session->second.substr(0, session->second.find(';'));
            if (!id.empty()) curl_easy_setopt(easy, CURLOPT_RTSP_SESSION_ID, id.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_RTSP_STREAM_URI, contentBase.c_str());
        if (state == SessionState::Stopping && stopRequested) SendReceiverReport(true);
        SendRequest(CURL_RTSPREQ_TEARDOWN);
        rtspState = RtspState::Teardown;
        return false;
    }
    FinishClosing();
    return false;
}

int RtspRtpSession::OnStopDeadline(void*) {
    if (rtspState == RtspState::Idle) return 0;
    // Taking the handle off closes the connection, which ends an interleaved session too.
    StopReading();
    if (multi != nullptr && easy != nullptr && inFlight) curl_multi_remove_handle(multi, easy);
    inFlight = false;
    // A restart goes on from here; a stop ends.
    if (stopRequested && (state <= SessionState::Recovering || state == SessionState::RestartPending))
        state = SessionState::Stopping;
    FinishClosing();
    return 0;
}

int RtspRtpSession::FinishClosing() {
    StopReading();
    {
        // Packets that came during TEARDOWN; a delivery may end the session's owner.
        LifeGuard guard(*this);
        reorder.Flush();
        if (!guard.Alive()) return TransferReleased;
    }
    thread->CancelTimer(stopDeadlineTimer);
    rtspState = RtspState::Closing;
    socketPair.reset();
    rtspState = RtspState::Idle;
    if (state == SessionState::Stopping) state = SessionState::Idle;
    CancelTimers();
    deferred = Deferred::None;
    thread->QueueRemove(this);
    return TransferFinished;
}

int RtspRtpSession::TeardownAfterPending() {
    // The camera hears the final count before the stream goes.
    SendReceiverReport(true);
    CancelTimers();
    if (state <= SessionState::Recovering || (stopRequested && state == SessionState::RestartPending))
        state = SessionState::Stopping;
    SendRequest(CURL_RTSPREQ_TEARDOWN);
    rtspState = RtspState::Teardown;
    return TransferNothing;
}

int RtspRtpSession::ReleaseFromTransfer() { return Release() ? TransferReleased : TransferChanged; }

bool RtspRtpSession::ConnectionLost() {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
        return true;
    // Peeked, not read: what is waiting stays for libcurl.
    uint8_t next = 0;
    const ssize_t peeked = recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return false;
    if (peeked == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

std::string RtspRtpSession::LocalAddress() {
    char* address = nullptr;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &address) != CURLE_OK || address == nullptr)
        return {};
    return address;
}

// ---- the response state machine -----------------------------------------------------------

int RtspRtpSession::TransferDone(int curlCode) {
    inFlight = false;
    roundTrips.Done(lastRequest, curlCode == CURLE_OK, MonotonicNow());
    // The first OPTIONS is never judged; nor is a stray transfer after the session closed, nor
    // the request that ends before TEARDOWN: a retry then would revive a stopped session.
    bool judged = rtspState >= RtspState::Describe && rtspState <= RtspState::Paused;
    if (keepAliveInFlight) {
        keepAliveInFlight = false;
        if (!Interleaved()) curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeoutSeconds);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        const bool refused = curlCode == CURLE_OK && (status < 200 || status > 299);
        // A refused or unanswered keep-alive is no fault of the stream: the next one is a plain
        // OPTIONS, which every server answers. Only the connection that carries the stream
        // failing ends it.
        if (refused || curlCode != CURLE_OK) keepAliveWithGetParameter = false;
        if (refused || (curlCode != CURLE_OK && !Interleaved())) judged = false;
    }
    if (judged) {
        // libcurl 7.88 ends a RECEIVE on a connection the server closed with CURLE_OK and
        // nothing delivered; the next one would quietly dial a new connection.
        if (curlCode == CURLE_OK && lastRequest == CURL_RTSPREQ_RECEIVE && deliveredThisRequest == 0)
            curlCode = CURLE_GOT_NOTHING;
        // A close that came with the last answer goes unnoticed by libcurl until it reuses the
        // connection; a RECEIVE must not be the request that finds out.
        if (curlCode == CURLE_OK && Interleaved() && (rtspState == RtspState::Play || rtspState == RtspState::Playing) &&
            ConnectionLost())
            curlCode = CURLE_GOT_NOTHING;
        bool retry = false;
        LifeGuard guard(*this);
        const bool failed = CheckFailure(curlCode, retry);
        if (!guard.Alive()) return TransferReleased;
        if (failed) {
            if (!retry) return ReleaseFromTransfer();
            if (state != SessionState::Stopping) {
                thread->CancelTimer(keepAliveTimer);
                thread->CancelTimer(reportTimer);
                deferred = Deferred::None;
                reorder.Flush();
                if (!guard.Alive()) return TransferReleased;
                // The retry sets the stream up afresh: a multicast pair kept from now would make
                // its SETUP give up, and datagrams on it would pass for a stream that recovered.
                socketPair.reset();
                Recover();
            }
            return TransferChanged;
        }
    }
    if (easy != nullptr && lastRequest == CURL_RTSPREQ_SET_PARAMETER) {
        // Any CURLOPT_POSTFIELDS, null included, makes libcurl treat later requests as posts,
        // which then wait for an authentication rewind that never comes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    switch (rtspState) {
    case RtspState::Idle:
        return TransferNothing;
    case RtspState::Options: {
        const auto methods = headers.find("Public");
        keepAliveWithGetParameter = methods != headers.end() && methods->second.find("GET_PARAMETER") != std::string::npos;
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RtspRtpSession::OnDescription);
        describeBody.clear();
        headers.erase("Content-Base");
        SendRequest(CURL_RTSPREQ_DESCRIBE);
        rtspState = RtspState::Describe;
        return TransferNothing;
    }
    case RtspState::Describe:
        return AfterDescribe();
    case RtspState::Setup:
        return AfterSetup(false);
    case RtspState::Play: {
        const int result = AfterPlay();
        if (result == TransferReleased) return result;
        return OnPlayingTransferDone();
    }
    case RtspState::Playing:
        return OnPlayingTransferDone();
    case RtspState::Pausing:
        rtspState = RtspState::Paused;
        state = SessionState::Paused;
        if (deferred == Deferred::KeepAlive || deferred == Deferred::Play) {
            const Deferred what = deferred;
            deferred = Deferred::None;
            SendDeferred(what);
        }
        return TransferNothing;
    case RtspState::Paused:
        // A keep-alive answered while paused keeps the session; anything else ends it.
        if (lastRequest != CURL_RTSPREQ_OPTIONS && lastRequest != CURL_RTSPREQ_GET_PARAMETER)
            return ReleaseFromTransfer();
        if (deferred != Deferred::None) {
            const Deferred what = deferred;
            deferred = Deferred::None;
            SendDeferred(what);
        }
        return TransferNothing;
    case RtspState::TeardownPending:
        return TeardownAfterPending();
    case RtspState::Teardown:
    case RtspState::Closing:
        return FinishClosing();
    }
    return ReleaseFromTransfer();
}

int RtspRtpSession::AfterDescribe() {
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RtspRtpSession::Discard);
    description = SdpDescription::Parse(describeBody);
    describeBody = std::string();

    const SdpMedia* media = description->FindMedia(mediaName);
    if (media == nullptr) return ReleaseFromTransfer();
    mediaPayloadType = static_cast<int32_t>(media->payloadType);
    mediaClockRate = media->clockRate;
    if (!table.HasParserFor(mediaPayloadType)) {
        if (onMediaDescribed == nullptr) return ReleaseFromTransfer();
        LifeGuard guard(*this);
        onMediaDescribed->Call(const_cast<char*>(mediaName.c_str()));
        if (!guard.Alive()) return TransferReleased;
        if (!table.HasParserFor(mediaPayloadType)) return ReleaseFromTransfer();
        media = description->FindMedia(mediaName);
        if (media == nullptr) return ReleaseFromTransfer();
    }

    const auto base = headers.find("Content-Base");
    contentBase = JoinControlUrl(base != headers.end() && !base->second.empty() ? base->second : url, "*", url);
    streamUri = JoinControlUrl(contentBase, media->control, url);

    switch (transport) {
    case StreamTransport::UdpMulticast:
        transportSpec = "RTP/AVP;multicast";
        break;
    case StreamTransport::RtspInterleaved:
        transportSpec = kInterleavedTransport;
        break;
    case StreamTransport::UdpUnicast:
        socketPair.reset();
        try {
            socketPair = RtpSocketPair::OpenUnicast(thread, this, LocalAddress());
        } catch (const RtpSocketPairException&) {
            // Nothing is in flight now; without a retry the session would stand still.
            Recover();
            return TransferChanged;
        }
        transportSpec = "RTP/AVP;unicast;client_port=" + std::to_string(socketPair->RtpPort()) + "-" +
                        std::to_string(socketPair->RtcpPort());
        break;
    default:
        break;
    }

    curl_easy_setopt(easy, CURLOPT_RTSP_STREAM_URI, streamUri.c_str());
    curl_easy_setopt(easy, CURLOPT_RTSP_TRANSPORT, transportSpec.c_str());
    if (Interleaved()) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, BlocksizeHeaders());
    // The answer is judged by these; stale ones from an earlier SETUP must not stand in.
    headers.erase("Transport");
    headers.erase("Session");
    SendRequest(CURL_RTSPREQ_SETUP);
    rtspState = RtspState::Setup;
    return TransferNothing;
}

int RtspRtpSession::AfterSetup(bool resuming) {
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RtspRtpSession::Discard);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

    const auto session = headers.find("Session");
    keepAliveMs = KeepAliveIntervalMs(session == headers.end() ? std::nullopt : ParseSessionTimeout(session->second));

    const bool udp = transport == StreamTransport::UdpUnicast || transport == StreamTransport::UdpMulticast;
    if (!resuming) {
        const auto found = headers.find("Transport");
        const TransportParameters answer = found == headers.end() ? TransportParameters{} : ParseTransport(found->second);
        announcedSsrc = answer.ssrc;
        serverRtcpPort = answer.ports ? static_cast<uint16_t>((*answer.ports)[1]) : 0;
    }
    if (!resuming && Interleaved()) {
        // A server may put the stream on other channels than those asked for; without an
        // answer naming them, the requested ones hold.
        const auto found = headers.find("Transport");
        const auto channels = found == headers.end() ? std::nullopt : ParseTransport(found->second).interleaved;
        rtpChannel = channels ? static_cast<uint8_t>((*channels)[0]) : 0;
    }
    if (!resuming && udp) {
        const auto found = headers.find("Transport");
        if (found == headers.end()) return ReleaseFromTransfer();
        const TransportParameters answer = ParseTransport(found->second);
        if (answer.multicast) {
            // Without the group's ports there is nothing to bind that the stream would reach.
            if (socketPair || answer.destination.empty() || !answer.ports) return ReleaseFromTransfer();
            try {
                socketPair = RtpSocketPair::OpenMulticast(thread, this, answer.destination,
                                                          static_cast<uint16_t>((*answer.ports)[0]),
                                                          static_cast<uint16_t>((*answer.ports)[1]), LocalAddress());
            } catch (const RtpSocketPairException&) {
                Recover();
                return TransferChanged;
            }
        } else {
            const bool echoed = socketPair && answer.clientPorts && (*answer.clientPorts)[0] == socketPair->RtpPort() &&
                                (*answer.clientPorts)[1] == socketPair->RtcpPort();
            if (!echoed) return ReleaseFromTransfer();
        }
    }
    SendDeferred(Deferred::Play);
    return TransferChanged;
}

int RtspRtpSession::AfterPlay() {
    KickDataTimer();
    LifeGuard guard(*this);
    if (onStarted != nullptr) onStarted->Call(this);
    if (!guard.Alive()) return TransferReleased;
    state = SessionState::Streaming;
    rtspState = RtspState::Playing;
    thread->ArmTimer(keepAliveTimer, uint64_t(keepAliveMs) * 1000, true, nullptr);
    // Some cameras stop sending to a receiver that never reports.
    thread->ArmTimer(reportTimer, uint64_t(kReceiverReportMs) * 1000, true, nullptr);
    return TransferNothing;
}

int RtspRtpSession::OnPlayingTransferDone() {
    if (deferred != Deferred::None) {
        const Deferred what = deferred;
        deferred = Deferred::None;
        SendDeferred(what);
    } else if (Interleaved()) {
        // libcurl may end a transfer holding the start of a frame, which only its next transfer
        // completes: then it reads on (a RECEIVE per batch of frames) until it holds nothing.
        if (LibcurlHoldsNothing()) StartReading();
        if (reading) return TransferNothing;
        // A RECEIVE on a connection the camera closed would quietly dial a new one and wait.
        if (ConnectionLost()) return TransferDone(CURLE_GOT_NOTHING);
        SendRequest(CURL_RTSPREQ_RECEIVE);
    }
    return TransferNothing;
}
