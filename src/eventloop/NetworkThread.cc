#include "eventloop/NetworkThread.h"

#include <csignal>

#include "common/Signals.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "eventloop/ThreadProxy.h"
#include "session/Session.h"
#include "eventloop/ProxyTargets.h"

namespace {

constexpr uint32_t kGraceMs = 1500;
constexpr uint32_t kTickMs = 5000;
constexpr uint64_t kGraceUs = 1'500'000;
// After the first grace period the thread stays idle, re-checking until the report is made.
constexpr uint64_t kGraceRepeatUs = 50'000;
constexpr int kIdleWaitMs = 10'000;

timespec Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool NotLater(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

timespec AddMicroseconds(timespec t, uint64_t us)
{
    t.tv_sec += static_cast<time_t>(us / 1'000'000);
    t.tv_nsec += static_cast<long>(us % 1'000'000) * 1000;
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1'000'000'000;
    }
    return t;
}

template <class T>
void EraseAll(std::vector<T>& list, const T& value)
{
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

NetworkThread::NetworkThread()
    : graceCallback(this, &NetworkThread::OnGraceTimer), tickCallback(this, &NetworkThread::OnTick)
{
    graceTimer = CreateTimer(&graceCallback, kGraceMs, false);
    tickTimer = CreateTimer(&tickCallback, kTickMs, true);
    proxy = std::make_unique<ThreadProxy>(this);
    // The thread holds one reference of curl's global state for its whole life.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        throw ThreadProxyException();
    multi = curl_multi_init();
    if (multi == nullptr) {
        curl_global_cleanup();
        throw ThreadProxyException();
    }
    proxyIndex = proxy->Register(this);
}

NetworkThread::~NetworkThread()
{
    proxy.reset();
    // A session's destructor takes its handle off the multi handle and forgets itself here.
    std::vector<Session*> attached;
    attached.swap(sessions);
    for (Session* session : attached)
        delete session;
    curl_multi_cleanup(multi);
    multi = nullptr;
    curl_global_cleanup();
    waitFds.clear();
    watches.clear();
    try {
        Notify(LoopEvent::Destroyed);
    } catch (...) {
    }
    for (Timer* timer : armedTimers) {
        timer->armed = false;
        timer->fired = false;
    }
    armedTimers.clear();
    allTimers.clear();
}

Timer* NetworkThread::CreateTimer(Callback* callback, uint32_t intervalMs, bool repeating)
{
    auto timer = std::make_unique<Timer>();
    timer->owner = this;
    timer->intervalUs = uint64_t(intervalMs) * 1000;
    timer->repeating = repeating;
    timer->callback = callback;
    Timer* created = timer.get();
    allTimers.push_back(std::move(timer));
    return created;
}

void NetworkThread::ArmTimer(Timer* timer, uint64_t delayUs, bool repeating, void* arg)
{
    if (timer->armed)
        CancelTimer(timer);
    timer->intervalUs = delayUs;
    timer->repeating = repeating;
    timer->arg = arg;
    timer->expiry = AddMicroseconds(Now(), delayUs);
    timer->fired = false;
    timer->armed = true;
    ++timer->generation;
    InsertArmed(timer);
}

void NetworkThread::InsertArmed(Timer* timer)
{
    // Before the first equal or later expiry: of two timers for one instant, the one armed
    // later fires first.
    auto at = std::find_if(armedTimers.begin(), armedTimers.end(),
        [timer](const Timer* other) { return NotLater(timer->expiry, other->expiry); });
    armedTimers.insert(at, timer);
}

void NetworkThread::CancelTimer(Timer* timer)
{
    auto at = std::find(armedTimers.begin(), armedTimers.end(), timer);
    if (at != armedTimers.end())
        armedTimers.erase(at);
    timer->fired = false;
    timer->armed = false;
    ++timer->generation;
}

void NetworkThread::WatchSocket(int fd, Callback* callback)
{
    waitFds.push_back(curl_waitfd{fd, CURL_WAIT_POLLIN, 0});
    watches.push_back(Watch{fd, callback});
}

void NetworkThread::UnwatchSocket(int fd)
{
    size_t kept = 0;
    for (size_t i = 0; i < watches.size(); ++i) {
        if (watches[i].fd == fd)
            continue;
        waitFds[kept] = waitFds[i];
        watches[kept] = watches[i];
        ++kept;
    }
    waitFds.resize(kept);
    watches.resize(kept);
}

bool NetworkThread::PostToSelf(ProxyKind kind, void* object, void* arg, int32_t code)
{
    ProxyMessage message;
    message.kind = static_cast<int32_t>(kind);
    message.thread = this;
    message.object = object;
    message.arg = arg;
    message.code = code;
    return proxy != nullptr && proxy->Post(static_cast<uint32_t>(proxyIndex), message);
}

bool NetworkThread::PostSessionMessage(ProxyKind kind, Session* session)
{
    return PostToSelf(kind, session);
}

void NetworkThread::QueueAdd(Session* session)
{
    if (session == nullptr || shutdownRequested || stopping)
        return;
    pendingAdd.push_back(session);
    changed = true;
    idle = false;
}

void NetworkThread::QueueRemove(Session* session)
{
    if (session == nullptr)
        return;
    pendingRemove.push_back(session);
    changed = true;
}

void NetworkThread::Forget(Session* session)
{
    EraseAll(sessions, session);
    EraseAll(pendingAdd, session);
    EraseAll(pendingRemove, session);
}

int NetworkThread::HandleMessage(const void* payload, size_t size)
{
    if (size != sizeof(ProxyMessage))
        return 1;
    ProxyMessage message;
    std::memcpy(&message, payload, sizeof message);
    const auto kind = static_cast<ProxyKind>(message.kind);
    // An object deleted after the message was posted is not called; the message is handled.
    if (!ProxyTargets::Current(message.object, message.objectGeneration) ||
        !ProxyTargets::Current(message.arg, message.argGeneration)) {
        ++staleMessages;
        if (kind == ProxyKind::InvokeCallbackOnce || kind == ProxyKind::InvokeResultCallbackOnce) {
            if (ProxyTargets::Current(message.object, message.objectGeneration))
                delete static_cast<Callback*>(message.object);  // it was the message's own
        }
        return 1;
    }
    switch (kind) {
    case ProxyKind::BeginShutdown:
        if (!shutdownRequested) {
            ArmTimer(graceTimer, kGraceUs, graceTimer->repeating, graceTimer->arg);
            shutdownRequested = true;
        }
        return 1;
    case ProxyKind::StopLoop:
        if (shutdownRequested)
            stopping = true;
        // The stop message itself is not traffic that keeps the loop alive.
        ++lastDispatched;
        return 1;
    case ProxyKind::AddSession:
        QueueAdd(static_cast<Session*>(message.object));
        return 1;
    case ProxyKind::RemoveSession:
        QueueRemove(static_cast<Session*>(message.object));
        return 1;
    case ProxyKind::StopSession:
        if (message.object != nullptr)
            static_cast<Session*>(message.object)->Stop();
        return 1;
    case ProxyKind::ReleaseSession:
        if (message.object != nullptr)
            static_cast<Session*>(message.object)->Release();
        return 1;
    case ProxyKind::InvokeCallback:
        if (message.object != nullptr)
            static_cast<Callback*>(message.object)->Call(message.arg);
        return 1;
    case ProxyKind::InvokeResultCallback:
        if (message.object != nullptr)
            static_cast<ResultCodeCallback*>(message.object)->Call(message.arg, message.code);
        return 1;
    case ProxyKind::NotifyUpstream:
    case ProxyKind::NotifyDownstream: {
        // These two carry their code in the low half of the argument word.
        int32_t code = 0;
        std::memcpy(&code, static_cast<const unsigned char*>(payload) + offsetof(ProxyMessage, arg), sizeof code);
        if (queueNotifier != nullptr && message.object != nullptr)
            queueNotifier(message.object, kind == ProxyKind::NotifyUpstream, code);
        return 1;
    }
    case ProxyKind::InvokeCallbackOnce: {
        std::unique_ptr<Callback> callback(static_cast<Callback*>(message.object));
        if (callback)
            callback->Call(message.arg);
        return 1;
    }
    case ProxyKind::InvokeResultCallbackOnce: {
        std::unique_ptr<ResultCodeCallback> callback(static_cast<ResultCodeCallback*>(message.object));
        if (callback)
            callback->Call(message.arg, message.code);
        return 1;
    }
    case ProxyKind::None:
        break;
    }
    return 0;
}

void NetworkThread::Run()
{
    try {
        Notify(LoopEvent::Started);
        ArmTimer(tickTimer, tickTimer->intervalUs, true, nullptr);
    } catch (...) {
        return;
    }
    for (;;) {
        if (StopCheck())
            return;
        ++iterations;
        try {
            // Once stopping, nothing is worth waiting for: poll until an iteration is quiet.
            bool poll = stopping;
            if (changed) {
                ApplySessionChanges();
                poll = true;
            }
            WaitForActivity(poll);
            FireDueTimers();
            int running = 0;
            while (curl_multi_perform(multi, &running) == CURLM_CALL_MULTI_PERFORM) {
            }
            DrainFinishedTransfers();
            DispatchWatches();
        } catch (...) {
            // One faulty callback must not stop the loop that serves every camera.
        }
        ShutdownCheck();
    }
}

bool NetworkThread::StopCheck()
{
    const uint64_t count = proxy->Dispatched();
    // Leave only after an iteration that handled nothing but StopLoop, with nothing waiting in
    // the queue: a message posted before the stop is never lost.
    if (stopping && count == lastDispatched && !proxy->HasPending())
        return true;
    lastDispatched = count;
    return false;
}

void NetworkThread::ShutdownCheck()
{
    if (!shutdownRequested || shutdownReported)
        return;
    if (!idle && !sessions.empty())
        return;
    idle = true;
    CancelTimer(graceTimer);
    shutdownReported = true;
    try {
        Notify(LoopEvent::ShutdownFinished);
    } catch (...) {
    }
}

void NetworkThread::ApplySessionChanges()
{
    changed = false;
    try {
        while (!pendingAdd.empty()) {
            Session* session = pendingAdd.front();
            pendingAdd.erase(pendingAdd.begin());
            // A session re-added while still listed (a restart that finished at once) stays
            // listed once; a failed Attach removes only what this pass appended.
            const bool appended = std::find(sessions.begin(), sessions.end(), session) == sessions.end();
            if (appended)
                sessions.push_back(session);
            bool attached = false;
            try {
                attached = session->Attach(multi);
            } catch (...) {
                if (appended)
                    EraseAll(sessions, session);
                throw;
            }
            if (!attached && appended)
                EraseAll(sessions, session);
            Notify(LoopEvent::SessionsChanged);
        }
        while (!pendingRemove.empty()) {
            Session* session = pendingRemove.front();
            pendingRemove.erase(pendingRemove.begin());
            auto at = std::find(sessions.begin(), sessions.end(), session);
            if (at == sessions.end())
                continue;
            // Off the list first: Detach may delete the session.
            sessions.erase(at);
            session->Detach();
        }
    } catch (...) {
        changed = changed || !pendingAdd.empty() || !pendingRemove.empty();
        idle = sessions.empty() && pendingAdd.empty();
        throw;
    }
    idle = sessions.empty();
}

void NetworkThread::WaitForActivity(bool poll)
{
    int timeoutMs = 0;
    if (poll) {
        timeoutMs = 0;
    } else if (armedTimers.empty()) {
        timeoutMs = kIdleWaitMs;
    } else {
        const timespec now = Now();
        const timespec& due = armedTimers.front()->expiry;
        if (!NotLater(due, now)) {
            int64_t seconds = due.tv_sec - now.tv_sec;
            int64_t nanoseconds = due.tv_nsec - now.tv_nsec;
            if (nanoseconds < 0) {
                seconds -= 1;
                nanoseconds += 1'000'000'000;
            }
            const int64_t ms = seconds * 1000 + nanoseconds / 1'000'000;
            timeoutMs = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
        }
    }
    // Stale readiness from an iteration cut short must not call a watch a second time.
    for (curl_waitfd& fd : waitFds)
        fd.revents = 0;
    // Even without waiting, poll the watched descriptors so that a stream of due timers can
    // never starve the proxy and the RTP sockets.
    curl_multi_wait(multi, waitFds.data(), static_cast<unsigned>(waitFds.size()), timeoutMs, nullptr);
}

void NetworkThread::FireDueTimers()
{
    size_t dueCount = 0;
    while (dueCount < armedTimers.size() && NotLater(armedTimers[dueCount]->expiry, Now()))
        ++dueCount;
    if (dueCount == 0)
        return;

    struct Due {
        Timer* timer;
        uint64_t generation;
    };
    std::vector<Due> due;
    due.reserve(dueCount);
    for (size_t i = 0; i < dueCount; ++i)
        due.push_back(Due{armedTimers[i], armedTimers[i]->generation});
    armedTimers.erase(armedTimers.begin(), armedTimers.begin() + static_cast<ptrdiff_t>(dueCount));

    for (size_t i = 0; i < due.size(); ++i) {
        Timer* timer = due[i].timer;
        // Cancelled or re-armed by an earlier callback of this pass (or its owner is gone).
        if (timer->generation != due[i].generation)
            continue;
        timer->fired = true;
        timer->armed = false;
        const uint64_t generation = ++timer->generation;
        auto rearm = [this, timer, generation] {
            // A callback that re-armed or cancelled its own timer has the last word.
            if (timer->repeating && timer->generation == generation)
                ArmTimer(timer, timer->intervalUs, true, timer->arg);
        };
        try {
            timer->callback->Call(timer->arg);
        } catch (...) {
            rearm();
            // The iteration ends here; the timers not yet called stay due for the next one.
            for (size_t j = due.size(); j-- > i + 1;) {
                if (due[j].timer->generation == due[j].generation)
                    InsertArmed(due[j].timer);
            }
            throw;
        }
        rearm();
    }
}

void NetworkThread::DrainFinishedTransfers()
{
    bool sessionsChanged = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        // Copy first: TransferDone may remove the handle, which frees the message.
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        char* owner = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner) != CURLE_OK || owner == nullptr)
            continue;
        const int outcome = reinterpret_cast<Session*>(owner)->TransferDone(result);
        if (outcome & TransferChanged)
            sessionsChanged = true;
    }
    if (sessionsChanged)
        Notify(LoopEvent::SessionsChanged);
}

void NetworkThread::DispatchWatches()
{
    // Sizes are re-read each time: a callback may add watches.
    for (size_t i = 0; i < waitFds.size(); ++i) {
        if ((waitFds[i].revents & CURL_WAIT_POLLIN) == 0)
            continue;
        waitFds[i].revents = 0;
        if (i < watches.size())
            watches[i].callback->Call(&watches[i]);
    }
}

int NetworkThread::OnGraceTimer(void* /*arg*/)
{
    ArmTimer(graceTimer, kGraceRepeatUs, graceTimer->repeating, graceTimer->arg);
    idle = true;
    return 0;
}

int NetworkThread::OnTick(void* /*arg*/)
{
    Notify(LoopEvent::Tick);
    return 0;
}

void NetworkThread::Notify(LoopEvent event)
{
    if (observer != nullptr)
        observer->Call(this, static_cast<int>(event));
}

pthreadNetworkThread::~pthreadNetworkThread()
{
    Join();
}

bool pthreadNetworkThread::Start(const pthread_attr_t* attributes)
{
    if (started)
        return false;
    // The thread inherits the mask in force when it is made: the signals that end a run are
    // blocked there, so their handler runs on the main thread only. Crash signals stay open:
    // a fault in this thread must still reach the handler that reports it.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (int signal : kTerminationSignals)
        sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    started = pthread_create(&handle, attributes, &pthreadNetworkThread::ThreadMain,
                             static_cast<Threadable*>(this)) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

void pthreadNetworkThread::Join()
{
    if (!started)
        return;
    pthread_join(handle, nullptr);
    started = false;
}

void* pthreadNetworkThread::ThreadMain(void* threadable)
{
    static_cast<Threadable*>(threadable)->Run();
    return nullptr;
}
