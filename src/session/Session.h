#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "eventloop/Callback.h"
#include "eventloop/ProxyTargets.h"
#include "eventloop/Transfer.h"
#include "rtp/ParserHost.h"

class NetworkThread;
struct Timer;
class SdpDescription;
class RtpPayloadTable;

/// How a stream travels from the camera.
enum class StreamTransport : int32_t {
    UdpUnicast = 1,
    UdpMulticast = 2,
    PlainRtpMulticast = 4,
    RtspInterleaved = 5,
    HttpMultipart = 7,
    HttpCommands = 8,
};

enum class SessionState : int32_t {
    Idle = 0,
    Starting = 1,
    Streaming = 2,
    Paused = 3,
    Recovering = 4,
    Stopping = 5,
    RestartPending = 6,
};

const char* Name(SessionState state);

/// One network conversation with a camera, carried by one libcurl easy handle inside the
/// network thread's multi handle. Runs on the network thread unless said otherwise.
class Session : public Transfer, public ParserHost {
public:
    Session(std::string url, std::string user, std::string password, NetworkThread* thread);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    virtual bool Pause() { return false; }
    /// True when the session is already detached; false when a stop is under way.
    virtual bool Stop() = 0;
    virtual bool Renew() { return false; }
    virtual bool IsIdle() = 0;
    virtual bool SetTransport(StreamTransport transport) = 0;
    virtual void SetUpHandle();
    virtual bool Resume() { return false; }
    virtual bool CheckFailure(int curlCode, bool& retry);
    /// Judges the end of a request: false when it succeeded (curl code 0 and no status, or a
    /// 2xx status). Otherwise notes code and status and asks the owner: `retry`, or give up.
    bool CheckResult(int curlCode, long status, bool& retry);
    int TransferDone(int curlCode) override = 0;
    bool Attach(CURLM* multi) override = 0;

    bool Start();
    bool Release();
    void Detach() override;

    // Upward reports to the owner (a session filter); not owned, may be null.
    Callback* onStarted = nullptr;
    Callback* onEnded = nullptr;
    Callback* onReleased = nullptr;
    Callback* onError = nullptr;
    Callback* onTimeout = nullptr;
    Callback* onMediaDescribed = nullptr;

    const std::string& Url() const override { return url; }
    SessionState State() const { return state; }
    bool StopRequested() const { return stopRequested; }
    StreamTransport Transport() const { return transport; }
    int LastCurlCode() const { return lastCurlCode; }
    long LastStatusCode() const { return lastStatusCode; }
    /// What was wrong beyond the code and status (an answer the session cannot use); may be empty.
    const std::string& LastErrorDetail() const { return lastErrorDetail; }
    NetworkThread* Thread() const override { return thread; }
    Timer* DataTimer() const { return dataTimer; }
    SdpDescription* Description() const { return description.get(); }
    void SetPort(uint32_t port) { this->port = port; }
    RtpPayloadTable* PayloadTable() const override { return payloadTable; }

protected:
    /// Tells a frame that called out (Stop, an owner's callback) whether the session survived:
    /// an owner may delete it from inside the call.
    class LifeGuard {
    public:
        explicit LifeGuard(const Session& session) : token(session.aliveToken) {}
        bool Alive() const { return *token; }

    private:
        std::shared_ptr<const bool> token;
    };

    /// Frees the easy handle, builds a fresh one, goes Recovering and arms the 30 s retry.
    void Recover();
    /// Notes that data arrived. Arms the watchdog when it is not armed; an armed one looks at
    /// the time of the last data when it fires, so a packet never touches the timer list.
    void KickDataTimer();
    /// Puts the session back on the loop's attach list, unless the loop is shutting down.
    void Requeue();

    int OnRetryTimer(void* arg);
    int OnDataTimer(void* arg);

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    /// Every change of `state` goes through here; with VIDSONDE_TRACE set it is printed.
    void SetState(SessionState next, const char* why);
    /// Prints "url: from -> to (why)" on standard error when VIDSONDE_TRACE is set.
    void TraceChange(const char* from, const char* to, const char* why) const;

    int lastCurlCode = 0;
    long lastStatusCode = 0;
    std::string lastErrorDetail;
    std::string url;
    std::string user;
    std::string password;
    uint32_t port = 0;
    bool releaseRequested = false;
    NetworkThread* thread;
    MethodCallback<Session> retryCallback;
    MethodCallback<Session> dataCallback;
    Timer* retryTimer = nullptr;
    Timer* dataTimer = nullptr;
    /// When data last arrived (CLOCK_MONOTONIC), for the data watchdog.
    timespec lastData{};
    SessionState state = SessionState::Idle;
    /// A stop was asked for (by the owner or a give-up); no restart or recovery may follow it.
    bool stopRequested = false;
    /// Set while the watchdog stops the session only to start it again.
    bool restarting = false;
    StreamTransport transport = StreamTransport::RtspInterleaved;
    std::unique_ptr<SdpDescription> description;
    long timeoutSeconds = 0;
    RtpPayloadTable* payloadTable = nullptr;

private:
    /// Frees the easy handle (off the multi handle first, when attached) and builds a fresh one.
    void RenewHandle();

    /// Registered as the Transfer that the loop's messages carry.
    ProxyTarget proxyTarget{static_cast<Transfer*>(this)};
    /// Cleared by the destructor; every LifeGuard holds a share of it.
    std::shared_ptr<bool> aliveToken = std::make_shared<bool>(true);
};
