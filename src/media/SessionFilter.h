#pragma once

#include <string>

#include "eventloop/Callback.h"
#include "media/MediaFilter.h"
#include "session/SessionObserver.h"

class Session;

/// A filter bound to one network session: it observes the session, turning its reports into
/// events for its consumers, and turns their requests into session operations.
class SessionFilter : public MediaFilter, public SessionObserver {
public:
    /// Becomes the observer of `session` (not owned; may be null).
    SessionFilter(NetworkThread* thread, Session* session);
    ~SessionFilter() override;

    void OnRequest(MediaQueue* from, int code) override;
    void Shutdown() override;

    void OnSessionStarted(Session& reporter) override;
    void OnSessionEnded(Session& reporter) override;
    /// The released session is over: the filter shuts down.
    void OnSessionReleased(Session& reporter) override;
    bool OnSessionError(Session& reporter) override;
    /// Announces TimedOut; the session restarts itself.
    WatchdogVerdict OnSessionTimeout(Session& reporter) override;
    /// A plain session filter attaches no parser.
    void OnMediaDescribed(Session& reporter, const std::string& mediaName) override;

    /// The session until it reported its release; null after.
    Session* GetSession() const { return session; }
    /// Consulted on session errors as Call(filter); its result 2 vetoes the session's retry.
    /// Not owned.
    Callback* errorHandler = nullptr;

protected:
    /// Announces Interrupted once, until data or a restart follows.
    void Interrupt();
    /// Forgets the session and stops observing it.
    void ForgetSession();

    Session* session;
};
