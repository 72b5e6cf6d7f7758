#include "media/SessionFilter.h"

#include "media/ControlCode.h"
#include "media/MediaQueue.h"
#include "session/Session.h"

SessionFilter::SessionFilter(NetworkThread* thread, Session* session)
    : MediaFilter(thread),
      session(session),
      startedHandler(this, &SessionFilter::OnSessionStarted),
      endedHandler(this, &SessionFilter::OnSessionEnded),
      releasedHandler(this, &SessionFilter::OnSessionReleased),
      sessionErrorHandler(this, &SessionFilter::OnSessionError),
      timeoutHandler(this, &SessionFilter::OnSessionTimeout)
{
    if (session == nullptr)
        return;
    session->onStarted = &startedHandler;
    session->onEnded = &endedHandler;
    session->onReleased = &releasedHandler;
    session->onError = &sessionErrorHandler;
    session->onTimeout = &timeoutHandler;
}

SessionFilter::~SessionFilter()
{
    UninstallHandlers(session);
    UninstallHandlers(releasing);
}

void SessionFilter::UninstallHandlers(Session* from)
{
    if (from == nullptr)
        return;
    if (from->onStarted == &startedHandler)
        from->onStarted = nullptr;
    if (from->onEnded == &endedHandler)
        from->onEnded = nullptr;
    if (from->onReleased == &releasedHandler)
        from->onReleased = nullptr;
    if (from->onError == &sessionErrorHandler)
        from->onError = nullptr;
    if (from->onTimeout == &timeoutHandler)
        from->onTimeout = nullptr;
}

void SessionFilter::ForgetSession()
{
    session = nullptr;
}

void SessionFilter::OnRequest(MediaQueue* from, int code)
{
    if (from == nullptr)
        return;
    switch (static_cast<ControlCode>(code)) {
    case ControlCode::Start:
        if (state == FilterState::Held)
            state = FilterState::Running;
        else if (session != nullptr)
            session->Start();
        NotifyOutputs(Value(ControlCode::Started));
        break;
    case ControlCode::Hold:
        if (state == FilterState::Running) {
            state = FilterState::Held;
            NotifyOutputs(Value(ControlCode::Paused));
        }
        break;
    case ControlCode::Pause:
        state = FilterState::Paused;
        NotifyOutputs(Value(ControlCode::Paused));
        if (session != nullptr)
            session->Pause();
        break;
    case ControlCode::Stop:
        if (session != nullptr && !session->IsIdle()) {
            // Held before the call: a session that ends at once reports onEnded from inside
            // Stop, and that Stopped must not be overwritten afterwards.
            state = FilterState::Held;
            FlushOutputs();
            session->Stop();
        } else if (state != FilterState::Stopped) {
            MarkStopped();
        }
        break;
    case ControlCode::Release:
        if (!shutDown && session != nullptr) {
            releasing = session;
            const bool deletedAtOnce = session->Release();
            // Forgotten before Shutdown runs: a session deleted at once must not be touched.
            ForgetSession();
            if (deletedAtOnce) {
                releasing = nullptr;
                Shutdown();
            }
        }
        ForgetSession();
        break;
    default:
        MediaFilter::OnRequest(from, code);
        break;
    }
}

void SessionFilter::Shutdown()
{
    ForgetSession();
    MediaFilter::Shutdown();
}

int SessionFilter::OnSessionStarted(void* caller)
{
    if (session == nullptr || caller != session)
        return 0;
    state = FilterState::Running;
    AnnounceStarted();
    if (interrupted)
        Resume();
    return 0;
}

int SessionFilter::OnSessionEnded(void* caller)
{
    if (session != nullptr && caller != session)
        return 0;
    MarkStopped();
    // A released session ends last; the filter has nothing left to drive.
    if (session == nullptr && !shutDown)
        Shutdown();
    return 0;
}

int SessionFilter::OnSessionReleased(void* caller)
{
    if (caller == releasing)
        releasing = nullptr;
    if (session != nullptr && caller == session) {
        ForgetSession();
        if (state != FilterState::Stopped)
            MarkStopped();
    }
    return 0;  // the session deletes itself
}

int SessionFilter::OnSessionError(void* caller)
{
    const int result = errorHandler != nullptr ? errorHandler->Call(this) : 0;
    Interrupt();
    return result;
}

int SessionFilter::OnSessionTimeout(void* caller)
{
    Interrupt();
    NotifyOutputs(Value(ControlCode::TimedOut));
    return 0;  // the session restarts itself
}

void SessionFilter::Interrupt()
{
    if (interrupted)
        return;
    interrupted = true;
    SetQueuesInterrupted(true, Value(ControlCode::Interrupted));
}
