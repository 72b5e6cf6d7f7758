#include "media/SessionFilter.h"

#include "media/ControlCode.h"
#include "media/MediaQueue.h"
#include "session/Session.h"

namespace {

// An error handler's answer that vetoes the session's retry.
constexpr int kNoRetry = 2;

}  // namespace

SessionFilter::SessionFilter(NetworkThread* thread, Session* session) : MediaFilter(thread), session(session) {
    if (session != nullptr) session->SetObserver(this);
}

SessionFilter::~SessionFilter() { ForgetSession(); }

void SessionFilter::ForgetSession() {
    if (session != nullptr && session->Observer() == this) session->SetObserver(nullptr);
    session = nullptr;
}

void SessionFilter::OnRequest(MediaQueue* from, int code) {
    if (from == nullptr) return;
    switch (static_cast<ControlCode>(code)) {
    case ControlCode::Start:
        if (state == FilterState::Held)
            state = FilterState::Running;
        else if (session != nullptr)
            session->Start();
        NotifyOutputs(Value(ControlCode::Started));
        break;
    case ControlCode::Stop:
        if (session != nullptr && !session->IsIdle()) {
            // Held before the call: a session that ends at once reports its end from inside
            // Stop, and that Stopped must not be overwritten afterwards.
            state = FilterState::Held;
            FlushOutputs();
            session->Stop();
        } else if (state != FilterState::Stopped) {
            MarkStopped();
        }
        break;
    case ControlCode::Release:
        // The session reports its release, at once or when its stop is over; the filter shuts
        // down then.
        if (!shutDown && session != nullptr) session->Release();
        break;
    default: MediaFilter::OnRequest(from, code); break;
    }
}

void SessionFilter::Shutdown() {
    ForgetSession();
    MediaFilter::Shutdown();
}

void SessionFilter::OnSessionStarted(Session& reporter) {
    if (&reporter != session) return;
    state = FilterState::Running;
    AnnounceStarted();
    if (interrupted) Resume();
}

void SessionFilter::OnSessionEnded(Session& reporter) {
    if (&reporter == session) MarkStopped();
}

void SessionFilter::OnSessionReleased(Session& reporter) {
    if (&reporter != session) return;
    if (state != FilterState::Stopped) MarkStopped();
    // Shutdown forgets the session, after a subclass has taken its parts out of it.
    Shutdown();
}

bool SessionFilter::OnSessionError(Session& /*reporter*/) {
    const int result = errorHandler != nullptr ? errorHandler->Call(this) : 0;
    Interrupt();
    return result != kNoRetry;
}

WatchdogVerdict SessionFilter::OnSessionTimeout(Session& /*reporter*/) {
    Interrupt();
    NotifyOutputs(Value(ControlCode::TimedOut));
    return WatchdogVerdict::Restart;
}

void SessionFilter::OnMediaDescribed(Session& /*reporter*/, const std::string& /*mediaName*/) {}

void SessionFilter::Interrupt() {
    if (interrupted) return;
    interrupted = true;
    SetQueuesInterrupted(true, Value(ControlCode::Interrupted));
}
