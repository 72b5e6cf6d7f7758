#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "eventloop/Callback.h"
#include "eventloop/ProxyTargets.h"
#include "eventloop/Transfer.h"
#include "rtp/CameraClock.h"
#include "rtp/ParserHost.h"
#include "session/SessionObserver.h"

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

/// Where a session stands, as its owner sees it. Every change goes through Session::SetState;
/// the values say nothing about order.
///
///   Idle -Attach-> Starting -the stream plays-> Streaming
///   Starting, Streaming -a failure, retry-> Recovering -retry timer, Attach-> Starting
///   Streaming -watchdog-> Recovering -data again-> Streaming
///   Recovering -watchdog restart: stop (EnterStopping)-> Stopping -> RestartPending
///   RestartPending -detached-> Idle, queued to attach again
///   Starting, Streaming, Recovering -stop (EnterStopping)-> Stopping -closed, detached-> Idle
///   RestartPending -stop (EnterStopping)-> Stopping: a stop wins over a restart
enum class SessionState : int32_t {
    Idle,
    Starting,
    Streaming,
    Recovering,
    Stopping,
    RestartPending,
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

    /// True when the session is already detached; false when a stop is under way.
    virtual bool Stop() = 0;
    virtual bool Renew() { return false; }
    virtual bool IsIdle() = 0;
    virtual bool SetTransport(StreamTransport transport) = 0;
    virtual void SetUpHandle();
    virtual bool CheckFailure(int curlCode, bool& retry);
    /// Judges the end of a request: false when it succeeded (curl code 0 and no status, or a
    /// 2xx status). Otherwise notes code and status and asks the owner: `retry`, or give up.
    bool CheckResult(int curlCode, long status, bool& retry);
    int TransferDone(int curlCode) override = 0;
    bool Attach(CURLM* multi) override = 0;

    bool Start();
    /// The owner lets go: the session stops if attached, then reports it is released and is
    /// destroyed by the loop (DeleteLater), never inside this call. True when it ended at once.
    bool Release();
    /// Off the multi handle: reports the end, and ends a released session.
    void Detach() override;

    /// Where the session reports (its owner); not owned, may be null.
    void SetObserver(SessionObserver* observer) { this->observer = observer; }
    SessionObserver* Observer() const { return observer; }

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
    /// The wait before the next attempt after a failed transfer (30 s unless changed); an owner
    /// that paces its retries sets it while it answers OnSessionError.
    void SetRetryDelay(uint64_t delayUs);
    /// Whether the latest keep-alive request went unanswered or was refused.
    virtual bool KeepAliveFailing() const { return false; }
    /// Whether the camera said RTCP BYE for the stream's source since the last PLAY.
    virtual bool SourceLeft() const { return false; }
    /// The camera's clock as its RTCP sender reports tell it; none for a session without RTCP.
    virtual std::optional<CameraClock::Figures> CameraClockFigures() const { return std::nullopt; }

protected:
    SessionObserver* observer = nullptr;

    /// Frees the easy handle, builds a fresh one, goes Recovering and arms the 30 s retry.
    void Recover();
    /// Notes that data arrived. Arms the watchdog when it is not armed; an armed one looks at
    /// the time of the last data when it fires, so a packet never touches the timer list.
    /// `arrival`: when the data came, if the caller knows (zero: now); a packet then costs no
    /// clock read.
    void KickDataTimer(const timespec& arrival = {});
    /// Puts the session back on the loop's attach list, unless the loop is shutting down.
    void Requeue();

    int OnRetryTimer(void* arg);
    int OnDataTimer(void* arg);

    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    /// Every change of `state` goes through here; with VIDSONDE_TRACE set it is printed.
    void SetState(SessionState next, const char* why);
    /// A stop is under way: Stopping, from any state but Idle. A RestartPending session goes
    /// Stopping only when a stop was asked for (a stop wins over a restart); the watchdog's own
    /// stop leaves it pending.
    void EnterStopping(const char* why);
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
    SessionState state = SessionState::Idle;
};
