#include "eventloop/NetworkThread.h"

#include <csignal>

#include "common/LineWriter.h"
#include "common/Signals.h"
#include "common/TimeHelpers.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>

#include "eventloop/ProxyTargets.h"
#include "eventloop/ThreadProxy.h"

namespace {

constexpr uint32_t kGraceMs = 1500;
constexpr uint32_t kTickMs = 5000;
constexpr uint64_t kGraceUs = 1'500'000;
// After the first grace period the thread stays idle, re-checking until the report is made.
constexpr uint64_t kGraceRepeatUs = 50'000;
constexpr int kIdleWaitMs = 10'000;
// Ready descriptors taken per wake-up; more stay ready (level-triggered) for the next one, and
// epoll hands them out in turn.
constexpr size_t kMaxReadyPerWait = 256;
// A descriptor number above this is refused rather than sized into the table.
constexpr int kMaxDescriptor = 1 << 22;

// Rounded up: epoll counts whole milliseconds, and a wait rounded down would end the last part
// of every timer's period in a busy loop of zero-timeout polls until it is due.
int MillisecondsUntil(const timespec& due, const timespec& now) {
    if (NotLater(due, now)) return 0;
    const TimespecDiff left = DiffTimespec(now, due);
    const int64_t ms = left.seconds * 1000 + (left.nanoseconds + 999'999) / 1'000'000;
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

template <class T>
void EraseAll(std::vector<T>& list, const T& value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

NetworkThread::NetworkThread()
    : graceCallback(this, &NetworkThread::OnGraceTimer), tickCallback(this, &NetworkThread::OnTick) {
    graceTimer = CreateTimer(&graceCallback, kGraceMs, false);
    tickTimer = CreateTimer(&tickCallback, kTickMs, true);
    ready.reserve(kMaxReadyPerWait);
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) throw ThreadProxyException();
    try {
        proxy = std::make_unique<ThreadProxy>(this);
    } catch (...) {
        close(epollFd);
        throw;
    }
    // The thread holds one reference of curl's global state for its whole life.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        proxy.reset();
        close(epollFd);
        throw ThreadProxyException();
    }
    multi = curl_multi_init();
    if (multi == nullptr) {
        curl_global_cleanup();
        proxy.reset();
        close(epollFd);
        throw ThreadProxyException();
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &NetworkThread::OnCurlSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &NetworkThread::OnCurlTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    proxyIndex = proxy->Register(this);
}

NetworkThread::~NetworkThread() {
    proxy.reset();
    // First: a doomed session may still be listed, and its destructor takes it off the list.
    DeleteDoomed();
    // A session's destructor takes its handle off the multi handle and forgets itself here.
    std::vector<Transfer*> attached;
    attached.swap(sessions);
    for (Transfer* session : attached) delete session;
    // Cleaning up still tells the socket callback, which needs the epoll descriptor.
    curl_multi_cleanup(multi);
    multi = nullptr;
    curl_global_cleanup();
    interests.clear();
    ready.clear();
    close(epollFd);
    epollFd = -1;
    try {
        Notify(LoopEvent::Destroyed);
    } catch (...) {
    }
    timers.Clear();
    allTimers.clear();
}

Timer* NetworkThread::CreateTimer(Callback* callback, uint32_t intervalMs, bool repeating) {
    auto timer = std::make_unique<Timer>();
    timer->intervalUs = uint64_t(intervalMs) * 1000;
    timer->repeating = repeating;
    timer->callback = callback;
    Timer* created = timer.get();
    allTimers.push_back(std::move(timer));
    return created;
}

void NetworkThread::ArmTimer(Timer* timer, uint64_t delayUs, bool repeating, void* arg) {
    timers.Arm(*timer, MonotonicNow(), delayUs, repeating, arg);
}

void NetworkThread::ArmTimerAt(Timer* timer, const timespec& expiry) { timers.ArmAt(*timer, expiry); }

void NetworkThread::CancelTimer(Timer* timer) { timers.Cancel(*timer); }

NetworkThread::Interest& NetworkThread::InterestOf(int fd) {
    if (static_cast<size_t>(fd) >= interests.size()) interests.resize(static_cast<size_t>(fd) + 1);
    return interests[static_cast<size_t>(fd)];
}

void NetworkThread::UpdateInterest(int fd, bool force) {
    Interest& interest = interests[static_cast<size_t>(fd)];
    uint32_t wanted = 0;
    if (interest.watch != nullptr || (interest.curlWhat & CURL_POLL_IN) != 0) wanted |= EPOLLIN;
    if ((interest.curlWhat & CURL_POLL_OUT) != 0) wanted |= EPOLLOUT;
    if (wanted == interest.registered && !force) return;
    epoll_event event{};
    event.events = wanted;
    event.data.fd = fd;
    if (wanted == 0) {
        // EBADF or ENOENT: the descriptor was closed first, which unregistered it already.
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, &event);
        interest.registered = 0;
        return;
    }
    // A descriptor closed while registered left epoll by itself, and its number may be a new
    // socket's now: what this table remembers is only a first guess.
    int op = interest.registered != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int result = epoll_ctl(epollFd, op, fd, &event);
    if (result != 0 && errno == ENOENT)
        result = epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
    else if (result != 0 && errno == EEXIST)
        result = epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
    interest.registered = result == 0 ? wanted : 0;
}

void NetworkThread::WatchSocket(int fd, Callback* callback) {
    if (fd < 0 || fd > kMaxDescriptor) return;
    Interest& interest = InterestOf(fd);
    interest.watch = callback;
    ++interest.generation;
    UpdateInterest(fd, true);
}

void NetworkThread::UnwatchSocket(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= interests.size()) return;
    Interest& interest = interests[static_cast<size_t>(fd)];
    interest.watch = nullptr;
    ++interest.generation;
    UpdateInterest(fd, false);
}

int NetworkThread::OnCurlSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* self, void* known) {
    // Called from inside libcurl: nothing may escape.
    try {
        auto* thread = static_cast<NetworkThread*>(self);
        if (fd < 0 || fd > kMaxDescriptor) return 0;
        Interest& interest = thread->InterestOf(fd);
        interest.curlWhat = what == CURL_POLL_REMOVE ? CURL_POLL_NONE : what;
        // A socket libcurl names for the first time may reuse the number of one closed
        // unannounced: register it afresh.
        const bool fresh = known == nullptr && what != CURL_POLL_REMOVE;
        if (fresh) curl_multi_assign(thread->multi, fd, thread);
        thread->UpdateInterest(fd, fresh);
    } catch (...) {
    }
    return 0;
}

int NetworkThread::OnCurlTimer(CURLM* /*multi*/, long timeoutMs, void* self) {
    auto* thread = static_cast<NetworkThread*>(self);
    if (timeoutMs < 0) {
        thread->curlTimerArmed = false;
        return 0;
    }
    thread->curlDue = AddMicroseconds(MonotonicNow(), static_cast<uint64_t>(timeoutMs) * 1000);
    thread->curlTimerArmed = true;
    return 0;
}

bool NetworkThread::PostToSelf(ProxyKind kind, void* object, void* arg, int32_t code) {
    ProxyMessage message;
    message.kind = static_cast<int32_t>(kind);
    message.thread = this;
    message.object = object;
    message.arg = arg;
    message.code = code;
    return proxy != nullptr && proxy->Post(static_cast<uint32_t>(proxyIndex), message);
}

bool NetworkThread::PostSessionMessage(ProxyKind kind, Transfer* session) { return PostToSelf(kind, session); }

void NetworkThread::QueueAdd(Transfer* session) {
    if (session == nullptr || shutdownRequested || stopping) return;
    pendingAdd.push_back(session);
    changed = true;
    idle = false;
}

void NetworkThread::QueueRemove(Transfer* session) {
    if (session == nullptr) return;
    pendingRemove.push_back(session);
    changed = true;
}

void NetworkThread::Forget(Transfer* session) {
    EraseAll(sessions, session);
    EraseAll(pendingAdd, session);
    EraseAll(pendingRemove, session);
}

bool NetworkThread::IsDoomed(const void* object) const {
    return std::any_of(doomed.begin(), doomed.end(), [object](const auto& mortal) { return mortal.get() == object; });
}

void NetworkThread::DeleteDoomed() {
    // One at a time, off the list first: a destructor may hand further objects in.
    while (!doomed.empty()) {
        auto mortal = std::move(doomed.back());
        doomed.pop_back();
    }
}

int NetworkThread::HandleMessage(const void* payload, size_t size) {
    if (size != sizeof(ProxyMessage)) return 1;
    ProxyMessage message;
    std::memcpy(&message, payload, sizeof message);
    const auto kind = static_cast<ProxyKind>(message.kind);
    // An object deleted after the message was posted is not called; the message is handled.
    if (!ProxyTargets::Current(message.object, message.objectGeneration) ||
        !ProxyTargets::Current(message.arg, message.argGeneration)) {
        ++staleMessages;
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
        if (shutdownRequested) stopping = true;
        // The stop message itself is not traffic that keeps the loop alive.
        ++lastDispatched;
        return 1;
    case ProxyKind::AddSession: QueueAdd(static_cast<Transfer*>(message.object)); return 1;
    case ProxyKind::InvokeCallback:
        if (message.object != nullptr) static_cast<Callback*>(message.object)->Call(message.arg);
        return 1;
    case ProxyKind::InvokeResultCallback:
        if (message.object != nullptr)
            static_cast<ResultCodeCallback*>(message.object)->Call(message.arg, message.code);
        return 1;
    case ProxyKind::None: break;
    }
    return 0;
}

void NetworkThread::Run() {
    // Output that cannot keep up loses lines here rather than stall every camera.
    LineWriter::DropWhenFullOnThisThread();
    try {
        Notify(LoopEvent::Started);
        ArmTimer(tickTimer, tickTimer->intervalUs, true, nullptr);
    } catch (...) {
        return;
    }
    for (;;) {
        if (StopCheck()) return;
        ++iterations;
        try {
            DeleteDoomed();
            // Once stopping, nothing is worth waiting for: poll until an iteration is quiet.
            bool poll = stopping;
            if (changed) {
                ApplySessionChanges();
                poll = true;
            }
            WaitForActivity(poll);
            FireDueTimers();
            DriveTransfers();
            DrainFinishedTransfers();
            DispatchWatches();
        } catch (...) {
            // One faulty callback must not stop the loop that serves every camera.
        }
        ShutdownCheck();
    }
}

bool NetworkThread::StopCheck() {
    const uint64_t count = proxy->Dispatched();
    // Leave only after an iteration that handled nothing but StopLoop, with nothing waiting in
    // the queue: a message posted before the stop is never lost.
    if (stopping && count == lastDispatched && !proxy->HasPending()) return true;
    lastDispatched = count;
    return false;
}

void NetworkThread::ShutdownCheck() {
    if (!shutdownRequested || shutdownReported) return;
    if (!idle && !sessions.empty()) return;
    idle = true;
    CancelTimer(graceTimer);
    shutdownReported = true;
    try {
        Notify(LoopEvent::ShutdownFinished);
    } catch (...) {
    }
}

void NetworkThread::ApplySessionChanges() {
    changed = false;
    try {
        while (!pendingAdd.empty()) {
            Transfer* session = pendingAdd.front();
            pendingAdd.erase(pendingAdd.begin());
            // A session re-added while still listed (a restart that finished at once) stays
            // listed once; a failed Attach removes only what this pass appended.
            const bool appended = std::find(sessions.begin(), sessions.end(), session) == sessions.end();
            if (appended) sessions.push_back(session);
            bool attached = false;
            try {
                attached = session->Attach(multi);
            } catch (...) {
                if (appended) EraseAll(sessions, session);
                throw;
            }
            if (!attached && appended) EraseAll(sessions, session);
            Notify(LoopEvent::SessionsChanged);
        }
        while (!pendingRemove.empty()) {
            Transfer* session = pendingRemove.front();
            pendingRemove.erase(pendingRemove.begin());
            auto at = std::find(sessions.begin(), sessions.end(), session);
            if (at == sessions.end()) continue;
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

int NetworkThread::WaitMilliseconds() const {
    const std::optional<timespec> timerDue = timers.NextDeadline();
    if (!timerDue && !curlTimerArmed) return kIdleWaitMs;
    const timespec now = MonotonicNow();
    int ms = INT_MAX;
    if (timerDue) ms = MillisecondsUntil(*timerDue, now);
    if (curlTimerArmed) ms = std::min(ms, MillisecondsUntil(curlDue, now));
    return ms;
}

void NetworkThread::WaitForActivity(bool poll) {
    // Stale readiness from an iteration cut short must not call a watch a second time.
    ready.clear();
    // Even without waiting, look at the descriptors so that a stream of due timers can never
    // starve the proxy and the RTP sockets.
    const int timeoutMs = poll ? 0 : WaitMilliseconds();
    epoll_event events[kMaxReadyPerWait];
    const int count = epoll_wait(epollFd, events, static_cast<int>(kMaxReadyPerWait), timeoutMs);
    for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd < 0 || static_cast<size_t>(fd) >= interests.size()) continue;
        ready.push_back(Ready{fd, events[i].events, interests[static_cast<size_t>(fd)].generation});
    }
}

void NetworkThread::FireDueTimers() { timers.FireDue(MonotonicNow(), &MonotonicNow); }

void NetworkThread::DrainFinishedTransfers() {
    bool sessionsChanged = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Copy first: TransferDone may remove the handle, which frees the message.
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        char* owner = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner) != CURLE_OK || owner == nullptr) continue;
        const int outcome = reinterpret_cast<Transfer*>(owner)->TransferDone(result);
        if (outcome & TransferChanged) sessionsChanged = true;
    }
    if (sessionsChanged) Notify(LoopEvent::SessionsChanged);
}

void NetworkThread::DriveTransfers() {
    int running = 0;
    for (const Ready& event : ready) {
        // Re-read: an earlier call may have changed what libcurl wants of this descriptor.
        const int what = interests[static_cast<size_t>(event.fd)].curlWhat;
        if (what == CURL_POLL_NONE) continue;
        int mask = 0;
        if ((event.events & (EPOLLIN | EPOLLHUP)) != 0 && (what & CURL_POLL_IN) != 0) mask |= CURL_CSELECT_IN;
        if ((event.events & EPOLLOUT) != 0 && (what & CURL_POLL_OUT) != 0) mask |= CURL_CSELECT_OUT;
        if ((event.events & EPOLLERR) != 0) mask |= CURL_CSELECT_ERR;
        // Readable only for the watch that shares it: nothing for libcurl.
        if (mask != 0) curl_multi_socket_action(multi, event.fd, mask, &running);
    }
    if (curlTimerArmed && NotLater(curlDue, MonotonicNow())) {
        curlTimerArmed = false;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
}

void NetworkThread::DispatchWatches() {
    // Indices, not iterators: a callback may watch sockets, which grows the table.
    for (size_t i = 0; i < ready.size(); ++i) {
        const Ready event = ready[i];
        // A hang-up or error is readable too: the callback's read finds out what happened.
        if ((event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) continue;
        const Interest& interest = interests[static_cast<size_t>(event.fd)];
        if (interest.watch == nullptr || interest.generation != event.generation) continue;
        Watch watch{event.fd, interest.watch};
        watch.callback->Call(&watch);
    }
}

int NetworkThread::OnGraceTimer(void* /*arg*/) {
    ArmTimer(graceTimer, kGraceRepeatUs, graceTimer->repeating, graceTimer->arg);
    idle = true;
    return 0;
}

int NetworkThread::OnTick(void* /*arg*/) {
    Notify(LoopEvent::Tick);
    return 0;
}

void NetworkThread::Notify(LoopEvent event) {
    if (observer != nullptr) observer->Call(this, static_cast<int>(event));
}

pthreadNetworkThread::~pthreadNetworkThread() { Join(); }

bool pthreadNetworkThread::Start(const pthread_attr_t* attributes) {
    if (started) return false;
    // The thread inherits the mask in force when it is made: the signals that end a run are
    // blocked there, so their handler runs on the main thread only. Crash signals stay open:
    // a fault in this thread must still reach the handler that reports it.
    const sigset_t previous = BlockTerminationSignals();
    started =
        pthread_create(&handle, attributes, &pthreadNetworkThread::ThreadMain, static_cast<Threadable*>(this)) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

void pthreadNetworkThread::Join() {
    if (!started) return;
    pthread_join(handle, nullptr);
    started = false;
}

void* pthreadNetworkThread::ThreadMain(void* threadable) {
    static_cast<Threadable*>(threadable)->Run();
    return nullptr;
}
