/*
 * Stands in for a real session by overriding the virtual methods with counters and preset results,
 * which tests set and read as public fields. Attach moves the session to Streaming, Stop may move
 * it to Stopping, and TransferDone hands a retryable failure to the base's Recover.
 */
#pragma once

#include <string>

#include "session/Session.h"

/// A session without a protocol: Attach, Stop and TransferDone do what a test sets, and the
/// base's protected parts are open for inspection.
class FakeSession : public Session {
public:
    explicit FakeSession(NetworkThread* thread, std::string url = "http://127.0.0.1:1/fake")
        : Session(std::move(url), "user", "secret", thread) {}
    ~FakeSession() override {
        // The flag a test points to must outlive the session, since it is written during
        // destruction.
        if (destroyed != nullptr) *destroyed = true;
    }

    // With stopResult false the session enters Stopping before it returns; with true the state
    // stays as it was.
    bool Stop() override {
        ++stopCalls;
        if (!stopResult) EnterStopping("fake stop");
        return stopResult;
    }
    bool IsIdle() override { return State() == SessionState::Idle; }
    bool SetTransport(StreamTransport kind) override {
        transport = kind;
        return true;
    }
    void SetUpHandle() override {
        ++setUpCalls;
        Session::SetUpHandle();
    }
    int TransferDone(int curlCode) override {
        bool retry = false;
        // Recovery needs a failure that CheckFailure marks for retry, and a session already in
        // Stopping is not revived.
        if (CheckFailure(curlCode, retry) && retry && State() != SessionState::Stopping) {
            Recover();
            return TransferChanged;
        }
        return TransferNothing;
    }
    /// Takes the multi handle without adding the easy handle, so no transfer ever runs.
    bool Attach(CURLM* handle) override {
        // Counted before the result is looked at, so refused attempts count too; a refusal leaves
        // multi and the state unchanged.
        ++attachCalls;
        if (!attachResult) return false;
        multi = handle;
        // Qualified because the one-argument SetState below hides the base's two-argument one.
        Session::SetState(SessionState::Streaming, "fake attach");
        return true;
    }

    using Session::KickDataTimer;
    using Session::OnDataTimer;
    using Session::OnRetryTimer;
    using Session::Recover;

    CURL* Easy() const { return easy; }
    CURLM* Multi() const { return multi; }
    Timer* RetryTimer() const { return retryTimer; }
    bool ReleaseRequested() const { return releaseRequested; }
    void SetReleaseRequested(bool value) { releaseRequested = value; }
    void SetState(SessionState value) { Session::SetState(value, "test"); }
    void SetStopRequested(bool value) { stopRequested = value; }
    using Session::EnterStopping;
    void SetMulti(CURLM* handle) { multi = handle; }
    void SetTimeoutSeconds(long seconds) { timeoutSeconds = seconds; }

    bool attachResult = true;
    bool stopResult = false;
    int attachCalls = 0;
    int stopCalls = 0;
    int setUpCalls = 0;
    bool* destroyed = nullptr;
};
