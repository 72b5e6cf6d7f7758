#pragma once

#include "eventloop/Callback.h"
#include "media/MediaFilter.h"

class Session;

/// A filter bound to one network session: it turns the session's reports into events for its
/// consumers and their requests into session operations.
class SessionFilter : public MediaFilter {
public:
    /// Installs the filter's handlers into `session` (not owned; may be null).
    SessionFilter(NetworkThread* thread, Session* session);
    ~SessionFilter() override;

    void OnRequest(MediaQueue* from, int code) override;
    void Shutdown() override;

    Session* GetSession() const { return session; }
    /// Consulted on session errors as Call(filter); its result 2 vetoes the session's retry.
    /// Not owned.
    Callback* errorHandler = nullptr;

protected:
    int OnSessionStarted(void* session);
    int OnSessionEnded(void* session);
    int OnSessionReleased(void* session);
    int OnSessionError(void* session);
    int OnSessionTimeout(void* session);
    /// Announces Interrupted once, until data or a restart follows.
    void Interrupt();
    /// Forgets the session; its handlers stay installed only while it may still report.
    void ForgetSession();

    Session* session;

private:
    void UninstallHandlers(Session* from);

    MethodCallback<SessionFilter> startedHandler;
    MethodCallback<SessionFilter> endedHandler;
    MethodCallback<SessionFilter> releasedHandler;
    MethodCallback<SessionFilter> sessionErrorHandler;
    MethodCallback<SessionFilter> timeoutHandler;
    // A session whose Release is under way: it still reports onEnded and onReleased into this
    // filter, so the filter must take its handlers out should it be destroyed first.
    Session* releasing = nullptr;
};
