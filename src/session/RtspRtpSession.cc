#include "session/RtspRtpSession.h"

#include <algorithm>
#include <random>

#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/Timer.h"

namespace {

constexpr const char* kRenewBody = "Renew-Stream: yes\r\n";
constexpr uint32_t kRequestTimeoutMs = RtspRtpSession::kTransferTimeoutSeconds * 1000;

// The camera holds a session for us (or is about to, with SETUP out).
bool SetUpOnCamera(RtspState state) {
    switch (state) {
    case RtspState::Setup:
    case RtspState::Play:
    case RtspState::Playing:
    case RtspState::TeardownPending: return true;
    case RtspState::Idle:
    case RtspState::Options:
    case RtspState::Describe:
    case RtspState::Teardown:
    case RtspState::Closing: return false;
    }
    return false;
}

// PLAY sent or answered, and no TEARDOWN yet: the connection is the session's.
bool Streaming(RtspState state) { return state == RtspState::Play || state == RtspState::Playing; }

bool Success(long status) { return status >= 200 && status <= 299; }

}  // namespace

const char* Name(RtspState state) {
    switch (state) {
    case RtspState::Idle: return "Idle";
    case RtspState::Options: return "Options";
    case RtspState::Describe: return "Describe";
    case RtspState::Setup: return "Setup";
    case RtspState::Play: return "Play";
    case RtspState::Playing: return "Playing";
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
      stopDeadlineCallback(this, &RtspRtpSession::OnStopDeadline),
      requestCallback(this, &RtspRtpSession::OnRequestTimer),
      describeSettleCallback(this, &RtspRtpSession::OnDescribeSettle),
      reporter(std::random_device{}()),
      reorder(thread, this) {
    share = curl_share_init();
    if (share != nullptr) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    reportTimer = thread->CreateTimer(&reportCallback, kReceiverReportMs, true);
    keepAliveTimer = thread->CreateTimer(&keepAliveCallback, kKeepAliveMs, true);
    stopDeadlineTimer = thread->CreateTimer(&stopDeadlineCallback, kStopDeadlineMs, false);
    requestTimer = thread->CreateTimer(&requestCallback, kRequestTimeoutMs, false);
    describeSettleTimer = thread->CreateTimer(&describeSettleCallback, kDescribeSettleMs, false);
    timeoutSeconds = kTransferTimeoutSeconds;
    payloadTable = &table;
}

RtspRtpSession::~RtspRtpSession() {
    connection.reset();
    CancelTimers();
    thread->CancelTimer(stopDeadlineTimer);
    thread->CancelTimer(requestTimer);
    thread->CancelTimer(describeSettleTimer);
    socketPair.reset();
    // The handle goes before the cache it uses.
    if (easy != nullptr) {
        if (multi != nullptr) curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    if (share != nullptr) curl_share_cleanup(share);
}

bool RtspRtpSession::Interleaved() const { return transport == StreamTransport::RtspInterleaved; }

void RtspRtpSession::SetRtspState(RtspState next, const char* why) {
    if (next != rtspState) TraceChange(Name(rtspState), Name(next), why);
    rtspState = next;
}

// ---- the connection, once the session has it ------------------------------------------------

bool RtspRtpSession::SendOwn(const char* method, const std::string& uri, uint32_t timeoutMs, std::string body,
                             std::string extraHeaders) {
    if (connection == nullptr || !connection->Open()) return false;
    if (!connection->Send(method, uri, timeoutMs, std::move(body), std::move(extraHeaders))) return false;
    if (const auto due = connection->NextDeadline()) thread->ArmTimerAt(requestTimer, *due);
    return true;
}

int RtspRtpSession::OnRequestTimer(void*) {
    if (connection == nullptr) return 0;
    connection->ExpireRequests(MonotonicNow());
    if (connection != nullptr && connection->Open())
        if (const auto due = connection->NextDeadline()) thread->ArmTimerAt(requestTimer, *due);
    return 0;
}

void RtspRtpSession::SendPlay() {
    SetRtspState(RtspState::Play, "PLAY");
    // What the window held belongs to the stream before; the new one starts a sequence.
    reorder.Restart(ReorderStage::WindowMsFor(reorderWindowMs, !Interleaved()), mediaPayloadType, announcedSsrc);
    table.ResetParsers(mediaPayloadType);
    if (announcedSsrc) table.ExpectSsrc(mediaPayloadType, *announcedSsrc);
    const timespec playAt = MonotonicNow();
    reporter.Restart(mediaClockRate, announcedSsrc, playAt);
    roundTrips.Sent(CURL_RTSPREQ_PLAY, playAt);
    // No Range: on a live media shared between clients a server may take one as a seek.
    if (!SendOwn("PLAY", contentBase, kRequestTimeoutMs) && rtspState == RtspState::Play) Failed(CURLE_SEND_ERROR, 0);
}

int RtspRtpSession::AfterPlay() {
    KickDataTimer();
    if (observer != nullptr) observer->OnSessionStarted(*this);
    SetState(SessionState::Streaming, "PLAY answered");
    SetRtspState(RtspState::Playing, "PLAY answered");
    keepAliveFailing = false;
    thread->ArmTimer(keepAliveTimer, uint64_t(keepAliveMs) * 1000, true, nullptr);
    // Some cameras stop sending to a receiver that never reports.
    thread->ArmTimer(reportTimer, uint64_t(kReceiverReportMs) * 1000, true, nullptr);
    ReleaseEarlyPackets();
    return TransferNothing;
}

void RtspRtpSession::OnAnswer(const RtspRequest& request, const RtspMessage& answer) {
    const std::string& method = request.method;
    if (method == "PLAY") {
        roundTrips.Done(CURL_RTSPREQ_PLAY, true, MonotonicNow());
        if (rtspState != RtspState::Play) return;
        if (!Success(answer.status)) {
            Failed(CURLE_OK, answer.status);
            return;
        }
        AfterPlay();
    } else if (method == "TEARDOWN") {
        if (rtspState == RtspState::Teardown) FinishClosing();
    } else if (method == "GET_PARAMETER" || method == "OPTIONS") {
        // A refused keep-alive is no fault of the stream: the next one is a plain OPTIONS,
        // which every server answers. Noted all the same: a camera that then drops the
        // session did so for want of a keep-alive.
        keepAliveFailing = !Success(answer.status);
        if (keepAliveFailing) keepAliveWithGetParameter = false;
    }
}

void RtspRtpSession::OnNoAnswer(const RtspRequest& request) {
    if (request.method == "TEARDOWN") {
        if (rtspState == RtspState::Teardown) FinishClosing();
    } else if (request.method == "PLAY") {
        roundTrips.Done(CURL_RTSPREQ_PLAY, false, MonotonicNow());
        if (Streaming(rtspState)) Failed(CURLE_OPERATION_TIMEDOUT, 0);
    } else if (request.method == "GET_PARAMETER" || request.method == "OPTIONS") {
        keepAliveFailing = true;
        if (request.method == "GET_PARAMETER") keepAliveWithGetParameter = false;
    }
}

void RtspRtpSession::OnConnectionLost(int curlCode) {
    // Over UDP the stream does not travel on the control connection, and the camera's session
    // outlives it (RFC 2326, 1.4): later requests go through libcurl on a connection of their own.
    if (!Interleaved() && rtspState == RtspState::Playing) return;
    if (Streaming(rtspState))
        Failed(curlCode, 0);
    else if (rtspState == RtspState::Teardown)
        FinishClosing();
}

// ---- what the owner asks for ----------------------------------------------------------------

bool RtspRtpSession::Renew() {
    if (rtspState != RtspState::Playing) return false;
    SendOwn("SET_PARAMETER", contentBase, kRequestTimeoutMs, kRenewBody);
    return true;
}

// Waiting for a retry is not idle: a stop must still end the session.
bool RtspRtpSession::IsIdle() { return rtspState == RtspState::Idle && State() == SessionState::Idle; }

bool RtspRtpSession::SetTransport(StreamTransport kind) {
    if (SetUpOnCamera(rtspState)) return false;
    switch (kind) {
    case StreamTransport::UdpUnicast:
    case StreamTransport::UdpMulticast:
    case StreamTransport::RtspInterleaved:
    case StreamTransport::HttpCommands: transport = kind; return true;
    case StreamTransport::PlainRtpMulticast:
    case StreamTransport::HttpMultipart: break;
    }
    return false;
}

int RtspRtpSession::OnKeepAlive(void*) {
    // Servers built on common embedded RTSP libraries reclaim a session that sent no request
    // within its timeout whatever the transport, so the interleaved connection gets them too.
    if (!Streaming(rtspState) || connection == nullptr) return 0;
    if (!connection->Open()) {
        SendThroughLibcurl(keepAliveWithGetParameter ? CURL_RTSPREQ_GET_PARAMETER : CURL_RTSPREQ_OPTIONS,
                           connection->SessionId());
        return 0;
    }
    const char* method = keepAliveWithGetParameter ? "GET_PARAMETER" : "OPTIONS";
    if (connection->Waiting(method)) return 0;
    SendOwn(method, contentBase, kKeepAliveAnswerMs);
    return 0;
}

void RtspRtpSession::CancelTimers() {
    thread->CancelTimer(keepAliveTimer);
    thread->CancelTimer(reportTimer);
    thread->CancelTimer(dataTimer);
    thread->CancelTimer(retryTimer);
}

// ---- the end of a stream --------------------------------------------------------------------

bool RtspRtpSession::Stop() {
    // The parsers count what the window still holds before the stream ends.
    reorder.Flush();
    // The watchdog's own stop, for a restart, is not a stop asked for.
    if (!restarting) stopRequested = true;
    if (State() == SessionState::RestartPending) EnterStopping("stop while a restart is pending");
    if (State() == SessionState::Idle) {
        Detach();
        return true;
    }
    // A frozen camera may never answer SETUP or TEARDOWN.
    if (!stopDeadlineTimer->armed) thread->ArmTimer(stopDeadlineTimer, stopDeadlineTimer->intervalUs, false, nullptr);
    if (rtspState == RtspState::TeardownPending || rtspState == RtspState::Teardown) return false;
    if (rtspState == RtspState::Setup && inFlight) {
        // What SETUP sets up on the camera is torn down when its answer comes.
        SetRtspState(RtspState::TeardownPending, "stop during SETUP");
        return false;
    }
    const bool recovering = State() == SessionState::Recovering;
    CancelTimers();
    EnterStopping("stop");
    // On a connection of its own, through libcurl, as the set-up requests go.
    if (recovering && SendThroughLibcurl(CURL_RTSPREQ_TEARDOWN, orphanSession)) {
        orphanSession.clear();
        SetRtspState(RtspState::Teardown, "stop while waiting for the retry");
        return false;
    }
    Teardown();
    return false;
}

int RtspRtpSession::Teardown() {
    if (connection != nullptr && connection->Open()) {
        // The camera hears the final count before the stream goes.
        if (State() == SessionState::Stopping && stopRequested) SendReceiverReport(true);
        SetRtspState(RtspState::Teardown, "stop");
        if (SendOwn("TEARDOWN", contentBase, kStopDeadlineMs)) return TransferNothing;
        // The connection broke on the way: the stop ends here, unless that already ended it.
        if (rtspState != RtspState::Teardown) return TransferFinished;
    } else if (connection != nullptr && Streaming(rtspState) &&
               SendThroughLibcurl(CURL_RTSPREQ_TEARDOWN, connection->SessionId())) {
        // The camera closed the control connection of a UDP stream; its session lives on.
        SetRtspState(RtspState::Teardown, "stop, on a new connection");
        return TransferNothing;
    }
    return FinishClosing();
}

bool RtspRtpSession::SendThroughLibcurl(long request, const std::string& sessionId) {
    if (easy == nullptr || inFlight || sessionId.empty()) return false;
    curl_easy_setopt(easy, CURLOPT_RTSP_SESSION_ID, sessionId.c_str());
    curl_easy_setopt(easy, CURLOPT_RTSP_STREAM_URI, contentBase.c_str());
    SendRequest(request);
    return inFlight;
}

int RtspRtpSession::OnStopDeadline(void*) {
    if (rtspState == RtspState::Idle) return 0;
    // A restart goes on from here; a stop ends.
    if (stopRequested) EnterStopping("stop deadline");
    FinishClosing();
    return 0;
}

int RtspRtpSession::FinishClosing() {
    // Packets that came during TEARDOWN.
    reorder.Flush();
    thread->CancelTimer(stopDeadlineTimer);
    thread->CancelTimer(requestTimer);
    thread->CancelTimer(describeSettleTimer);
    // Closed, not destroyed: this may run inside one of the connection's own reports.
    if (connection != nullptr) connection->Close();
    // Taking the handle off mid-request closes libcurl's connection.
    if (inFlight && multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    inFlight = false;
    SetRtspState(RtspState::Closing, "closing");
    earlyPackets.clear();
    earlyBytes = 0;
    socketPair.reset();
    SetRtspState(RtspState::Idle, "closed");
    if (State() == SessionState::Stopping) SetState(SessionState::Idle, "closed");
    CancelTimers();
    thread->QueueRemove(this);
    return TransferFinished;
}

int RtspRtpSession::Failed(int curlCode, long status, std::string detail) {
    // An earlier failure's detail must not explain this one.
    lastErrorDetail = std::move(detail);
    bool retry = false;
    const bool reported = CheckResult(curlCode, status, retry);
    // Not reported: a stop or a restart is under way, and this ends it.
    if (!reported) return FinishClosing();
    if (!retry) return ReleaseFromTransfer();
    // The retry has its own course: the watchdog must not restart the stream before it.
    thread->CancelTimer(dataTimer);
    thread->CancelTimer(keepAliveTimer);
    thread->CancelTimer(reportTimer);
    thread->CancelTimer(requestTimer);
    thread->CancelTimer(describeSettleTimer);
    reorder.Flush();
    // Idle first: a connection that breaks while the TEARDOWN goes out reports to nobody.
    const bool setUp = Streaming(rtspState);
    SetRtspState(RtspState::Idle, "failed, retry later");
    if (connection != nullptr && connection->Open()) {
        // The camera frees what it set up for us before the retry sets it up afresh.
        connection->Send("TEARDOWN", contentBase, kStopDeadlineMs);
        connection->Close();
    } else if (setUp && connection != nullptr) {
        // The connection is gone, the camera's session may not be: a stop before the retry
        // still tells the camera.
        orphanSession = connection->SessionId();
    }
    if (inFlight && multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    inFlight = false;
    earlyPackets.clear();
    earlyBytes = 0;
    // A multicast pair kept from now would make the next SETUP give up, and datagrams on it
    // would pass for a stream that recovered.
    socketPair.reset();
    Recover();
    return TransferChanged;
}

int RtspRtpSession::Unusable(long status, std::string detail) {
    // Reported as the camera's refusal. Asking at once would get the same answer, so a run's
    // error policy gives the stream up; an owner that never does asks again after its delay
    // (the camera may be set up anew meanwhile).
    return Failed(CURLE_OK, status, std::move(detail));
}

int RtspRtpSession::ReleaseFromTransfer() { return Release() ? TransferReleased : TransferChanged; }

std::string RtspRtpSession::LocalAddress() {
    char* address = nullptr;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &address) != CURLE_OK || address == nullptr)
        return {};
    return address;
}
