/*
 * Keeps one camera connection going through start, failure, silence and stop, on top of a libcurl
 * easy handle. Start only posts a message; subclasses supply Attach and Stop, and Detach brings
 * the session back to Idle. The retry timer attaches again after Recover, while the data timer
 * compares the time noted by KickDataTimer with the clock and lets the observer decide about a
 * silent stream. A watchdog restart requeues the session at once if Stop detached it, otherwise
 * Detach does so later, out of RestartPending. A stop request overrules that restart.
 */
#include "session/Session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/HidePassword.h"
#include "common/TerminalStatus.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/Timer.h"
#include "session/SdpDescription.h"

namespace {

constexpr uint32_t kRetryIntervalMs = 30'000;
constexpr uint32_t kDataTimeoutMs = 12'000;
constexpr long kConnectTimeoutSeconds = 3;

// The data timer's results: what the watchdog did.
constexpr int kRestart = static_cast<int>(WatchdogVerdict::Restart);
constexpr int kGiveUp = static_cast<int>(WatchdogVerdict::GiveUp);

}  // namespace

const char* Name(SessionState state) {
    switch (state) {
    case SessionState::Idle: return "Idle";
    case SessionState::Starting: return "Starting";
    case SessionState::Streaming: return "Streaming";
    case SessionState::Recovering: return "Recovering";
    case SessionState::Stopping: return "Stopping";
    case SessionState::RestartPending: return "RestartPending";
    }
    return "Unknown";
}

Session::Session(std::string url, std::string user, std::string password, NetworkThread* thread)
    : url(std::move(url)),
      user(std::move(user)),
      password(std::move(password)),
      thread(thread),
      retryCallback(this, &Session::OnRetryTimer),
      dataCallback(this, &Session::OnDataTimer) {
    retryTimer = thread->CreateTimer(&retryCallback, kRetryIntervalMs, false);
    dataTimer = thread->CreateTimer(&dataCallback, kDataTimeoutMs, false);
}

Session::~Session() {
    // The timers belong to the thread and outlive the session; they must never call it again.
    thread->CancelTimer(retryTimer);
    thread->CancelTimer(dataTimer);
    // libcurl wants an easy handle taken off its multi handle before it is cleaned up, so the
    // removal comes first.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    thread->Forget(this);
}

void Session::SetUpHandle() {
    easy = curl_easy_init();
    if (easy == nullptr) return;  // Attach then fails and the retry timer tries again
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, password.c_str());
    // A null user agent makes libcurl send no User-Agent header.
    curl_easy_setopt(easy, CURLOPT_USERAGENT, static_cast<char*>(nullptr));
    // With two bits set libcurl picks the method from what the camera offers. The cast matters
    // here as in the other numeric options: curl_easy_setopt is variadic and reads a long.
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    curl_easy_setopt(easy, CURLOPT_PORT, static_cast<long>(port));
    // The loop finds the session of a finished transfer through this.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<Transfer*>(this));
    if (timeoutSeconds != 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeoutSeconds);
}

// Acts at once only on a Streaming session, through Renew. From Idle it clears the old stop
// request, which would otherwise make OnDataTimer give up, and reuses a handle that is still
// there. The remaining states refuse with false.
bool Session::Start() {
    switch (state) {
    case SessionState::Streaming: return Renew();
    case SessionState::Idle:
        stopRequested = false;
        if (easy == nullptr) SetUpHandle();
        // Through the proxy, so that a caller on another thread never touches the loop.
        thread->PostSessionMessage(ProxyKind::AddSession, this);
        return true;
    default: return false;
    }
}

bool Session::Release() {
    // Set before Stop, because a Detach reached from inside Stop must already see it to finish the
    // release.
    releaseRequested = true;
    if (multi != nullptr) return Stop();
    if (observer != nullptr) observer->OnSessionReleased(*this);
    thread->DeleteLater(this);
    return true;
}

void Session::Detach() {
    if (multi != nullptr) {
        if (easy != nullptr) curl_multi_remove_handle(multi, easy);
        multi = nullptr;
    }
    // Read before SetState overwrites it: RestartPending is what tells a restart from an ordinary
    // end. On a restart the observer gets no OnSessionEnded.
    const SessionState old = state;
    SetState(SessionState::Idle, "detached");
    // The restart goes on; a stop asked for meanwhile has made it Stopping (EnterStopping).
    if (old == SessionState::RestartPending) {
        RenewHandle();
        Requeue();
        return;
    }
    // The state is already Idle and `multi` null here, so the observer can call Start from inside
    // this report.
    if (observer != nullptr) observer->OnSessionEnded(*this);
    if (!releaseRequested) return;
    if (observer != nullptr) observer->OnSessionReleased(*this);
    thread->DeleteLater(this);
}

bool Session::CheckFailure(int curlCode, bool& retry) {
    long status = 0;
    // After a transport failure the status stays 0 and CheckResult ignores it.
    if (curlCode == CURLE_OK && easy != nullptr) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return CheckResult(curlCode, status, retry);
}

// Code and status are stored before the observer is asked, since it reads them from the session.
// Status 0 or 204 passes, 404 is stored with curl code 0, and a transport failure is stored with
// status -1. `retry` is written only when a retry is wanted, so the caller must set it to false
// beforehand. Without an observer the answer is to retry.
bool Session::CheckResult(int curlCode, long status, bool& retry) {
    // Nothing is reported while stopping.
    if (state == SessionState::Stopping || state == SessionState::RestartPending) return false;
    lastCurlCode = curlCode;
    if (curlCode != CURLE_OK) {
        lastStatusCode = -1;
    } else {
        lastStatusCode = status;
        if (status == 0 || (status >= 200 && status <= 299)) return false;
    }
    if (observer != nullptr && !observer->OnSessionError(*this)) return true;
    retry = true;
    return true;
}

void Session::SetState(SessionState next, const char* why) {
    if (next != state) TraceChange(Name(state), Name(next), why);
    state = next;
}

void Session::EnterStopping(const char* why) {
    switch (state) {
    case SessionState::Idle:
    case SessionState::Stopping: return;
    case SessionState::RestartPending:
        if (!stopRequested) return;
        break;
    case SessionState::Starting:
    case SessionState::Streaming:
    case SessionState::Recovering: break;
    }
    SetState(SessionState::Stopping, why);
}

void Session::TraceChange(const char* from, const char* to, const char* why) const {
    // Read once per process; changing the environment variable later has no effect.
    static const bool enabled = std::getenv("VIDSONDE_TRACE") != nullptr;
    if (enabled) {
        const StatusPause pause(STDERR_FILENO);
        std::fprintf(stderr, "%s: %s -> %s (%s)\n", HidePassword(url).c_str(), from, to, why);
    }
}

void Session::RenewHandle() {
    if (easy != nullptr) {
        if (multi != nullptr) curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    SetUpHandle();
}

void Session::Recover() {
    // multi is kept: the retry timer attaches to it again.
    RenewHandle();
    SetState(SessionState::Recovering, "retry armed");
    // The interval is read only now, so a delay set through SetRetryDelay during OnSessionError
    // already counts for this attempt. It stays in force until it is changed again.
    thread->ArmTimer(retryTimer, retryTimer->intervalUs, false, nullptr);
}

// Only moves `lastData` forward. With 100.0 s noted, a packet that arrived at 99.8 s leaves it
// alone. An armed timer is not moved either; OnDataTimer works out the remaining wait when it
// fires.
void Session::KickDataTimer(const timespec& arrival) {
    const timespec at = IsZero(arrival) ? MonotonicNow() : arrival;
    // A packet held back for reordering comes with its own, earlier arrival.
    if (!NotLater(at, lastData)) lastData = at;
    if (!dataTimer->armed) thread->ArmTimer(dataTimer, dataTimer->intervalUs, false, nullptr);
}

void Session::SetRetryDelay(uint64_t delayUs) { retryTimer->intervalUs = delayUs; }

void Session::Requeue() { thread->QueueAdd(this); }

int Session::OnRetryTimer(void* /*arg*/) {
    // The timer is armed for one shot, so a failed Attach must arm it again or the retries would
    // end here.
    if (!Attach(multi)) thread->ArmTimer(retryTimer, retryTimer->intervalUs, false, nullptr);
    return 0;
}

int Session::OnDataTimer(void* /*arg*/) {
    // Silence after a stop is the stop at work, not a stream to bring back.
    if (stopRequested) return kGiveUp;
    // Data came since the watchdog was armed: it is due a whole interval after the last of it.
    const bool noted = !IsZero(lastData);
    // With a 12 s interval, a timer armed at 100 s fires at 112 s. If the last data came at 109 s,
    // it is due at 121 s and is armed for that moment; without further data it then goes on to the
    // verdict.
    const timespec due = AddMicroseconds(lastData, dataTimer->intervalUs);
    if (noted && !NotLater(due, MonotonicNow())) {
        thread->ArmTimerAt(dataTimer, due);
        return 0;
    }
    SetState(SessionState::Recovering, "no data");
    const WatchdogVerdict verdict = observer != nullptr ? observer->OnSessionTimeout(*this) : WatchdogVerdict::GiveUp;
    if (verdict == WatchdogVerdict::GiveUp) {
        Stop();
        SetState(SessionState::Recovering, "watchdog gave up");
        return kGiveUp;
    }
    // The timer is left unarmed here; the next KickDataTimer arms it.
    if (verdict == WatchdogVerdict::KeepWaiting) {
        SetState(SessionState::Recovering, "watchdog verdict");
        return static_cast<int>(verdict);
    }
    // The owner may have wound the session up itself.
    if (state == SessionState::Idle) return kRestart;
    releaseRequested = false;
    restarting = true;
    const bool detached = Stop();
    restarting = false;
    if (stopRequested) return kGiveUp;
    if (detached) {
        SetState(SessionState::Idle, "restart at once");
        RenewHandle();
        Requeue();
    } else {
        // Stop is still under way, so the handle cannot be renewed yet. Detach finds this state
        // and does the renewing and requeueing.
        SetState(SessionState::RestartPending, "restart after stop");
    }
    return kRestart;
}
