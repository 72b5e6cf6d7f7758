#include "session/MultipartSession.h"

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
    thread->CancelTimer(dataTimer);
    thread->CancelTimer(retryTimer);
    if (multi == nullptr) return true;
    if (state == SessionState::Idle) {
        Detach();
        return true;
    }
    // In place rather than by message: a message would carry a pointer to a session that its
    // owner may delete before the message arrives.
    thread->QueueRemove(this);
    state = SessionState::Stopping;
    return false;
}

bool MultipartSession::IsIdle() { return state == SessionState::Idle; }

bool MultipartSession::SetTransport(StreamTransport kind) { return kind == StreamTransport::HttpMultipart; }

void MultipartSession::SetUpHandle() {
    Session::SetUpHandle();
    if (easy == nullptr) return;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &MultipartSession::OnData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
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
    } else if (state != SessionState::Stopping) {
        Recover();
    }
    return TransferChanged;
}

bool MultipartSession::Attach(CURLM* handle) {
    if (state != SessionState::Idle && state != SessionState::Recovering) return false;
    if (easy == nullptr) SetUpHandle();
    multi = handle;
    if (easy == nullptr || curl_multi_add_handle(multi, easy) != CURLM_OK) return false;
    KickDataTimer();
    LifeGuard guard(*this);
    if (onStarted != nullptr) onStarted->Call(this);
    if (!guard.Alive()) return true;
    state = SessionState::Streaming;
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
