#pragma once

#include <cstdint>
#include <string>

class Session;

/// What the data watchdog does about a silent stream, as the session's owner decides.
enum class WatchdogVerdict : int32_t {
    Restart = 0,
    KeepWaiting = 1,
    GiveUp = 2,
};

/// What a session reports to its owner (a session filter), on the network thread and from
/// inside the session's own work. The session stays valid for the whole call, even when the
/// observer releases it: a released session is destroyed only at the loop's next iteration.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    /// The stream plays: PLAY was answered, or the multipart answer began.
    virtual void OnSessionStarted(Session& session) = 0;
    /// The session left the loop; unless it was released, it may be started again.
    virtual void OnSessionEnded(Session& session) = 0;
    /// A released session is over; it reports nothing more and goes at the next iteration.
    virtual void OnSessionReleased(Session& session) = 0;
    /// A request or the connection failed (code and status on the session): true to retry.
    virtual bool OnSessionError(Session& session) = 0;
    /// The data watchdog found the stream silent.
    virtual WatchdogVerdict OnSessionTimeout(Session& session) = 0;
    /// The description came and no parser takes the chosen media yet (`mediaName`, empty for
    /// the first): the owner may attach one now, or the session ends.
    virtual void OnMediaDescribed(Session& session, const std::string& mediaName) = 0;
};
