// How RtspRtpSession sets a stream up: OPTIONS, DESCRIBE and SETUP through libcurl, then the
// hand-over of the connection to the session.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "common/SocketHelpers.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/Timer.h"
#include "session/ControlUrl.h"
#include "session/RtspRtpSession.h"
#include "session/SdpDescription.h"

namespace {

// Built once, for the life of the process.
curl_slist* BlocksizeHeaders() {
    struct List {
        curl_slist* list = curl_slist_append(nullptr, "Blocksize: 65535");
        ~List() { curl_slist_free_all(list); }
    };
    static List headers;
    return headers.list;
}

bool Success(long status) { return status >= 200 && status <= 299; }

// One end of a Unix socket pair whose other end is closed: it reads end-of-file at once. Made
// once (network thread), then put under the descriptor number of each connection taken over.
int DeadSocket() {
    static const int dead = [] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        ::close(pair[1]);
        return pair[0];
    }();
    return dead;
}

}  // namespace

// ---- handle and libcurl callbacks -----------------------------------------------------------

void RtspRtpSession::SetUpHandle() {
    Session::SetUpHandle();
    if (easy == nullptr) return;
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "rtsp");
#else
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, long(CURLPROTO_RTSP));
#endif
    curl_easy_setopt(easy, CURLOPT_RTSP_STREAM_URI, url.c_str());
    if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &RtspRtpSession::OnHeaderLine);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &RtspRtpSession::OnSocketOptions);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    // Without a write handler libcurl would print answer bodies on standard output.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RtspRtpSession::Discard);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
}

size_t RtspRtpSession::OnHeaderLine(char* data, size_t size, size_t count, void* session) {
    const size_t length = size * count;
    try {
        auto* self = static_cast<RtspRtpSession*>(session);
        const std::string_view line(data, length);
        RtspMessage status;
        if (ParseStatusLine(line.substr(0, line.find_first_of("\r\n")), status)) {
            // The challenges of the last 401 stand for the requests the session sends itself.
            self->collectingChallenges = status.status == 401;
            if (self->collectingChallenges) {
                self->loginChallenges.clear();
                self->answersSinceChallenge = 0;
            } else if (!self->loginChallenges.empty()) {
                ++self->answersSinceChallenge;
            }
        } else if (self->collectingChallenges && self->loginChallenges.size() < kMaxChallenges) {
            RtspHeaderMap one;
            if (FileHeaderLine(one, line) && one.size() == 1 &&
                EqualsIgnoringCase(one.begin()->first, "WWW-Authenticate"))
                self->loginChallenges.push_back(one.begin()->second);
        }
        FileHeaderLine(self->headers, line);
    } catch (...) {
    }
    return length;
}

// The body may come in several pieces; it is parsed whole when DESCRIBE has finished.
size_t RtspRtpSession::OnDescription(char* data, size_t size, size_t count, void* session) {
    const size_t length = size * count;
    try {
        auto* self = static_cast<RtspRtpSession*>(session);
        const size_t room = kMaxSdpBodyBytes - std::min(kMaxSdpBodyBytes, self->describeBody.size());
        self->describeBody.append(data, std::min(room, length));
        // A camera may announce a longer body than it sends; libcurl would wait for the rest.
        const std::string& body = self->describeBody;
        if (!body.empty() && body.back() == '\n' && (body.starts_with("m=") || body.find("\nm=") != std::string::npos))
            self->thread->ArmTimer(self->describeSettleTimer, uint64_t(kDescribeSettleMs) * 1000, false, nullptr);
    } catch (...) {
    }
    return length;
}

size_t RtspRtpSession::Discard(char*, size_t size, size_t count, void*) { return size * count; }

int RtspRtpSession::OnSocketOptions(void*, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        if (int bytes = ReceiveBufferSize(); bytes > 0)
            (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    return CURL_SOCKOPT_OK;
}

// ---- libcurl's requests: OPTIONS, DESCRIBE, SETUP ------------------------------------------

void RtspRtpSession::SendRequest(long request) {
    if (easy == nullptr) return;
    if (multi != nullptr) curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_RTSP_REQUEST, request);
    roundTrips.Sent(request, MonotonicNow());
    lastRequest = request;
    inFlight = multi != nullptr && curl_multi_add_handle(multi, easy) == CURLM_OK;
}

bool RtspRtpSession::Attach(CURLM* handle) {
    if (State() != SessionState::Idle && State() != SessionState::Recovering) return false;
    if (easy == nullptr) SetUpHandle();
    multi = handle;
    if (easy == nullptr) return false;
    // Called from the loop or a timer, never from inside the old connection's reports.
    connection.reset();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RtspRtpSession::Discard);
    curl_easy_setopt(easy, CURLOPT_RTSP_REQUEST, long(CURL_RTSPREQ_OPTIONS));
    // A new RTSP session: forget the identifier of an earlier one.
    curl_easy_setopt(easy, CURLOPT_RTSP_SESSION_ID, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
    inFlight = true;
    lastRequest = CURL_RTSPREQ_OPTIONS;
    describeBody.clear();
    headers.erase("Public");
    loginChallenges.clear();
    answersSinceChallenge = 0;
    collectingChallenges = false;
    orphanSession.clear();
    SetRtspState(RtspState::Options, "attach");
    SetState(SessionState::Starting, "attach");
    roundTrips.BeginSetUp();
    return true;
}

int RtspRtpSession::TransferDone(int curlCode) {
    inFlight = false;
    thread->CancelTimer(describeSettleTimer);
    roundTrips.Done(lastRequest, curlCode == CURLE_OK, MonotonicNow());
    long status = 0;
    if (curlCode == CURLE_OK && easy != nullptr) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The first OPTIONS is never judged: some cameras refuse it and serve the stream all the same.
    if ((rtspState == RtspState::Describe || rtspState == RtspState::Setup) &&
        (curlCode != CURLE_OK || (status != 0 && !Success(status))))
        return Failed(curlCode, status);

    switch (rtspState) {
    case RtspState::Options: return AfterOptions();
    case RtspState::Describe: return AfterDescribe();
    case RtspState::Setup: return AfterSetup();
    case RtspState::TeardownPending:
        // A stop came while SETUP was out: what the camera set up is torn down at once.
        if (curlCode == CURLE_OK && Success(status) && TakeConnection()) {
            const auto session = headers.find("Session");
            if (session != headers.end())
                connection->SetSessionId(session->second.substr(0, session->second.find(';')));
        }
        EnterStopping("stop during SETUP");
        return Teardown();
    case RtspState::Teardown: return FinishClosing();
    default:
        // A transfer of a session that closed meanwhile.
        return TransferNothing;
    }
}

int RtspRtpSession::AfterOptions() {
    const auto methods = headers.find("Public");
    keepAliveWithGetParameter = methods != headers.end() && methods->second.find("GET_PARAMETER") != std::string::npos;
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RtspRtpSession::OnDescription);
    describeBody.clear();
    headers.erase("Content-Base");
    SendRequest(CURL_RTSPREQ_DESCRIBE);
    SetRtspState(RtspState::Describe, "OPTIONS answered");
    return TransferNothing;
}

int RtspRtpSession::OnDescribeSettle(void*) {
    if (rtspState != RtspState::Describe || !inFlight || easy == nullptr) return 0;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (!Success(status) || SdpDescription::Parse(describeBody)->medias.empty()) return 0;
    // The description is whole but libcurl waits for bytes the camera announced and never
    // sends: the transfer ends here, and SETUP goes out on a connection of its own.
    if (multi != nullptr) curl_multi_remove_handle(multi, easy);
    inFlight = false;
    roundTrips.Done(CURL_RTSPREQ_DESCRIBE, true, MonotonicNow());
    AfterDescribe();
    return 0;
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
        if (observer == nullptr) return ReleaseFromTransfer();
        observer->OnMediaDescribed(*this, mediaName);
        if (!table.HasParserFor(mediaPayloadType)) return ReleaseFromTransfer();
        media = description->FindMedia(mediaName);
        if (media == nullptr) return ReleaseFromTransfer();
    }

    const auto base = headers.find("Content-Base");
    contentBase = JoinControlUrl(base != headers.end() && !base->second.empty() ? base->second : url, "*", url);
    streamUri = JoinControlUrl(contentBase, media->control, url);

    switch (transport) {
    case StreamTransport::UdpMulticast: transportSpec = "RTP/AVP;multicast"; break;
    case StreamTransport::RtspInterleaved: transportSpec = kInterleavedTransport; break;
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
    default: break;
    }

    curl_easy_setopt(easy, CURLOPT_RTSP_STREAM_URI, streamUri.c_str());
    curl_easy_setopt(easy, CURLOPT_RTSP_TRANSPORT, transportSpec.c_str());
    if (Interleaved()) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, BlocksizeHeaders());
    // The answer is judged by these; stale ones from an earlier SETUP must not stand in.
    headers.erase("Transport");
    headers.erase("Session");
    SendRequest(CURL_RTSPREQ_SETUP);
    SetRtspState(RtspState::Setup, "DESCRIBE answered");
    return TransferNothing;
}

bool RtspRtpSession::AcceptTransport(const TransportParameters& answer, bool& released) {
    released = false;
    const bool udp = transport == StreamTransport::UdpUnicast || transport == StreamTransport::UdpMulticast;
    if (!udp) return true;
    const auto found = headers.find("Transport");
    const std::string value = found == headers.end() ? std::string("none") : "\"" + found->second + "\"";
    if (transport == StreamTransport::UdpMulticast && !answer.multicast) {
        released = Unusable(461, "asked for multicast, the camera answered Transport " + value) == TransferReleased;
        return false;
    }
    if (answer.multicast) {
        // Without the group's ports there is nothing to bind that the stream would reach.
        if (socketPair || answer.destination.empty() || !answer.ports) {
            released = Unusable(461, "multicast Transport answer without group or ports: " + value) == TransferReleased;
            return false;
        }
        try {
            socketPair = RtpSocketPair::OpenMulticast(thread, this, answer.destination,
                                                      static_cast<uint16_t>((*answer.ports)[0]),
                                                      static_cast<uint16_t>((*answer.ports)[1]), LocalAddress());
        } catch (const RtpSocketPairException&) {
            Failed(CURLE_COULDNT_CONNECT, 0);
            return false;
        }
        return true;
    }
    const bool echoed = socketPair && answer.clientPorts && (*answer.clientPorts)[0] == socketPair->RtpPort() &&
                        (*answer.clientPorts)[1] == socketPair->RtcpPort();
    if (!echoed) {
        released = Unusable(461, "the Transport answer does not name our client ports: " + value) == TransferReleased;
        return false;
    }
    return true;
}

int RtspRtpSession::AfterSetup() {
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RtspRtpSession::Discard);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

    const auto session = headers.find("Session");
    keepAliveMs = KeepAliveIntervalMs(session == headers.end() ? std::nullopt : ParseSessionTimeout(session->second));
    const auto found = headers.find("Transport");
    const TransportParameters answer = found == headers.end() ? TransportParameters{} : ParseTransport(found->second);
    announcedSsrc = answer.ssrc;
    serverRtcpPort = answer.ports ? static_cast<uint16_t>((*answer.ports)[1]) : 0;
    // A server may put the stream on other channels than those asked for; without an answer
    // naming them, the requested ones hold.
    rtpChannel = Interleaved() && answer.interleaved ? static_cast<uint8_t>((*answer.interleaved)[0]) : 0;
    // Taken first: the camera has set a session up, which is torn down if it is of no use.
    if (!TakeConnection()) return Failed(CURLE_GOT_NOTHING, 0);
    if (session != headers.end()) connection->SetSessionId(session->second.substr(0, session->second.find(';')));
    SetRtspState(RtspState::Play, "SETUP answered");
    bool released = false;
    if (!AcceptTransport(answer, released)) return released ? TransferReleased : TransferChanged;
    SendPlay();
    return TransferChanged;
}

bool RtspRtpSession::TakeConnection() {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
        return false;
    localAddress = LocalAddress();
    char* primary = nullptr;
    peerAddress =
        curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &primary) == CURLE_OK && primary != nullptr ? primary : "";
    long nextCSeq = 0;
    curl_easy_getinfo(easy, CURLINFO_RTSP_CLIENT_CSEQ, &nextCSeq);
    // The transfer is over; off the multi handle libcurl watches none of its sockets.
    if (multi != nullptr) curl_multi_remove_handle(multi, easy);
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    // libcurl keeps the connection in its cache under its own descriptor number. That number
    // now names a socket whose peer is gone: libcurl finds the connection dead and closes it,
    // and never reads, reuses or closes the camera's connection, which lives on in `own`.
    const int dead = DeadSocket();
    if (dead < 0 || dup3(dead, fd, O_CLOEXEC) != fd) {
        ::close(own);
        return false;
    }
    connection = std::make_unique<RtspConnection>(thread, static_cast<RtspConnection::Owner*>(this), own,
                                                  uint32_t(std::max(1L, nextCSeq)), kUserAgent);
    RtspAuthorization& login = connection->Authorization();
    login.SetCredentials(user, password);
    for (const std::string& challenge : loginChallenges) login.Challenge(challenge);
    // libcurl has used the nonce for the answers since the challenge.
    login.SkipNonceCounts(answersSinceChallenge);
    return true;
}
