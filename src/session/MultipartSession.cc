#include "session/MultipartSession.h"

#include <algorithm>

#include "common/TextHelpers.h"
#include "eventloop/NetworkThread.h"
#include "session/MultipartParser.h"

MultipartSession::MultipartSession(std::string url, std::string user, std::string password, NetworkThread* thread)
    : Session(std::move(url), std::move(user), std::move(password), thread) {
    transport = StreamTransport::HttpMultipart;
}

MultipartSession::~MultipartSession() {
    // The parser outlives the session in its filter; it must not point here any more.
    if (parser != nullptr) parser->Detach(this);
}

bool MultipartSession::Stop() {
    // The watchdog's own stop, for a restart, is not a stop asked for.
    if (!restarting) stopRequested = true;
    thread->CancelTimer(dataTimer);
    thread->CancelTimer(retryTimer);
    if (multi == nullptr) return true;
    if (State() == SessionState::Idle) {
        Detach();
        return true;
    }
    // In place rather than by message: a message would carry a pointer to a session that its
    // owner may delete before the message arrives.
    thread->QueueRemove(this);
    EnterStopping("stop");
    return false;
}

bool MultipartSession::IsIdle() { return State() == SessionState::Idle; }

bool MultipartSession::SetTransport(StreamTransport kind) { return kind == StreamTransport::HttpMultipart; }

void MultipartSession::SetUpHandle() {
    Session::SetUpHandle();
    if (easy == nullptr) return;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &MultipartSession::OnData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &MultipartSession::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
}

bool MultipartSession::CheckFailure(int curlCode, bool& retry) {
    if (curlCode == CURLE_WRITE_ERROR) return false;
    return Session::CheckFailure(curlCode, retry);
}

int MultipartSession::TransferDone(int curlCode) {
    bool retry = false;
    const bool failed = CheckFailure(curlCode, retry);
    if (!failed || !retry) {
        // The stream has ended; the session winds down through Stop.
        Stop();
    } else if (State() != SessionState::Stopping) {
        Recover();
    }
    return TransferChanged;
}

bool MultipartSession::Attach(CURLM* handle) {
    if (State() != SessionState::Idle && State() != SessionState::Recovering) return false;
    if (easy == nullptr) SetUpHandle();
    multi = handle;
    if (easy == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
    KickDataTimer();
    if (observer != nullptr) observer->OnSessionStarted(*this);
    SetState(SessionState::Streaming, "answer");
    return true;
}

void MultipartSession::Receive(std::span<const uint8_t> bytes) {
    KickDataTimer();
    if (parser != nullptr) parser->Feed(bytes);
}

// Always takes the whole piece: the transfer is never aborted from here.
size_t MultipartSession::OnData(char* data, size_t size, size_t count, void* session) {
    const size_t length = size * count;
    try {
        static_cast<MultipartSession*>(session)->Receive({reinterpret_cast<const uint8_t*>(data), length});
    } catch (...) {
    }
    return length;
}

void MultipartSession::ReceiveHeader(std::string_view line) {
    if (parser == nullptr) return;
    // Every answer (a 401 before the login, the stream after it) begins with its status line.
    if (line.starts_with("HTTP/")) {
        parser->NewAnswer();
        return;
    }
    if (const auto boundary = BoundaryOf(line)) parser->SetBoundary(*boundary);
}

// Parameters are read in order, so that a quoted boundary may hold ';' and blanks. Cameras
// also put blanks around '='.
std::optional<std::string> MultipartSession::BoundaryOf(std::string_view headerLine) {
    constexpr std::string_view kName = "content-type:";
    if (!StartsWithIgnoringCase(headerLine, kName)) return std::nullopt;
    std::string_view rest = TrimFront(headerLine.substr(kName.size()));
    if (!StartsWithIgnoringCase(rest, "multipart/")) return std::nullopt;
    for (size_t semicolon = rest.find(';'); semicolon != std::string_view::npos; semicolon = rest.find(';')) {
        rest = TrimFront(rest.substr(semicolon + 1));
        const size_t equals = rest.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = Trim(rest.substr(0, equals));
        const bool isBoundary = name.size() == 8 && StartsWithIgnoringCase(name, "boundary");
        rest = TrimFront(rest.substr(equals + 1));
        std::string_view value;
        if (rest.starts_with('"')) {
            const size_t quote = rest.find('"', 1);
            if (quote == std::string_view::npos) return std::nullopt;
            value = rest.substr(1, quote - 1);
            rest = rest.substr(quote + 1);
        } else {
            value = Trim(rest.substr(0, rest.find(';')));
            rest = rest.substr(std::min(rest.find(';'), rest.size()));
        }
        if (isBoundary) return std::string(value);
    }
    return std::nullopt;
}

// Always takes the whole line: the transfer is never aborted from here.
size_t MultipartSession::OnHeader(char* data, size_t size, size_t count, void* session) {
    const size_t length = size * count;
    try {
        static_cast<MultipartSession*>(session)->ReceiveHeader({data, length});
    } catch (...) {
    }
    return length;
}
