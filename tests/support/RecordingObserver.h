#pragma once

#include <functional>
#include <string>
#include <utility>

#include "session/SessionObserver.h"

/// A session owner for tests: each report runs the hook the test set, if any. Without a hook an
/// error is retried and the watchdog restarts, as a session filter answers.
class RecordingObserver : public SessionObserver {
public:
    void OnSessionStarted(Session& session) override { Run(started, session); }
    void OnSessionEnded(Session& session) override { Run(ended, session); }
    void OnSessionReleased(Session& session) override { Run(released, session); }
    bool OnSessionError(Session& session) override { return error ? error(session) : true; }
    WatchdogVerdict OnSessionTimeout(Session& session) override {
        return timeout ? timeout(session) : WatchdogVerdict::Restart;
    }
    void OnMediaDescribed(Session& session, const std::string& mediaName) override {
        if (described) described(session, mediaName);
    }

    using Hook = std::function<void(Session&)>;
    Hook started;
    Hook ended;
    Hook released;
    std::function<bool(Session&)> error;
    std::function<WatchdogVerdict(Session&)> timeout;
    std::function<void(Session&, const std::string&)> described;

private:
    static void Run(const Hook& hook, Session& session) {
        if (hook) hook(session);
    }
};
