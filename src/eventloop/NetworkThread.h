#pragma once

#include <curl/curl.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "eventloop/Callback.h"
#include "eventloop/ProxyMessage.h"
#include "eventloop/Timer.h"
#include "eventloop/TimerList.h"
#include "eventloop/Transfer.h"

class ThreadProxy;

/// Observer codes reported by the network thread.
enum class LoopEvent : int {
    Started = 1,
    ShutdownFinished = 2,
    SessionsChanged = 3,
    Destroyed = 4,
    Tick = 5,
};

/// The one event loop that carries all network I/O: every session's easy handle on one curl
/// multi handle, extra watched sockets, and microsecond timers. It waits on one epoll
/// descriptor, so a wake-up costs what the ready sockets cost, not what all of them do.
class NetworkThread : public ThreadProxyClient {
public:
    /// Creates the timers, the multi handle and the proxy (registered as client 0).
    /// Throws ThreadProxyException when the proxy cannot be set up.
    NetworkThread();
    ~NetworkThread() override;
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    int HandleMessage(const void* payload, size_t size) override;

    Timer* CreateTimer(Callback* callback, uint32_t intervalMs, bool repeating);
    void ArmTimer(Timer* timer, uint64_t delayUs, bool repeating, void* arg);
    /// Arms a one-shot expiry at an absolute CLOCK_MONOTONIC time, keeping the timer's interval.
    void ArmTimerAt(Timer* timer, const timespec& expiry);
    void CancelTimer(Timer* timer);

    /// Calls `callback` with a pointer to a {fd, callback} record whenever `fd` is readable.
    /// One watch per descriptor; watching it again replaces the callback. The descriptor may
    /// also be libcurl's own at the same time.
    void WatchSocket(int fd, Callback* callback);
    void UnwatchSocket(int fd);

    /// The loop; returns once StopLoop arrived after shutdown and an iteration saw no message.
    void Run();

    void SetObserver(ResultCodeCallback* observer) { this->observer = observer; }
    ThreadProxy* Proxy() const { return proxy.get(); }
    int ProxyIndex() const { return proxyIndex; }
    CURLM* Multi() const { return multi; }
    /// The epoll descriptor the loop waits on (the kernel lists what it watches in fdinfo).
    int WaitDescriptor() const { return epollFd; }

    /// Posts {kind, this thread, object, arg, code} to this thread's own client index.
    bool PostToSelf(ProxyKind kind, void* object = nullptr, void* arg = nullptr, int32_t code = 0);
    /// Posts {kind, this thread, session} (AddSession).
    bool PostSessionMessage(ProxyKind kind, Transfer* session);

    /// What AddSession does, in place: queue the session for attaching at the next iteration,
    /// unless shutdown was requested. Network thread only.
    void QueueAdd(Transfer* session);
    /// Queues the session for detaching at the next iteration. Network thread only.
    void QueueRemove(Transfer* session);
    bool ShutdownRequested() const { return shutdownRequested; }
    bool Stopping() const { return stopping; }
    bool Idle() const { return idle; }
    const std::vector<Transfer*>& Sessions() const { return sessions; }
    const std::vector<Transfer*>& PendingAdd() const { return pendingAdd; }
    /// Drops every reference to a session that is being destroyed. Network thread only.
    void Forget(Transfer* session);
    /// Destroys `object` at the top of the loop's next iteration, or with the loop: an object
    /// that ends itself inside one of its own calls out stays valid until every frame on the
    /// stack has returned. Giving the same object twice destroys it once. Network thread only.
    template <class T>
    void DeleteLater(T* object) {
        if (object == nullptr || IsDoomed(object)) return;
        doomed.emplace_back(object, [](void* mortal) { delete static_cast<T*>(mortal); });
    }
    bool IsDoomed(const void* object) const;
    /// Destroys what DeleteLater was given so far; the loop's own step at the top of each
    /// iteration, public for tests that drive the thread without running it.
    void DeleteDoomed();
    /// Loop iterations begun so far (network thread): lets tests tell "this" from "a later" one.
    uint64_t Iterations() const { return iterations; }

    /// Messages dropped because an object they point at was deleted after they were posted.
    uint64_t StaleMessages() const { return staleMessages; }

    /// The record a watch callback receives.
    struct Watch {
        int fd;
        Callback* callback;
    };

private:
    /// What the loop wants to hear about one descriptor: libcurl's interest and a watch.
    struct Interest {
        Callback* watch = nullptr;
        int curlWhat = CURL_POLL_NONE;
        /// Events registered in epoll; 0 when the descriptor is not registered.
        uint32_t registered = 0;
        /// Bumped whenever the watch changes, so that readiness seen before is not handed to
        /// a callback that took the descriptor's number over since.
        uint32_t generation = 0;
    };
    struct Ready {
        int fd;
        uint32_t events;
        uint32_t generation;
    };

    static int OnCurlSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* known);
    static int OnCurlTimer(CURLM* multi, long timeoutMs, void* self);
    Interest& InterestOf(int fd);
    void UpdateInterest(int fd, bool force);

    int OnGraceTimer(void* arg);
    int OnTick(void* arg);
    void Notify(LoopEvent event);
    void ApplySessionChanges();
    void FireDueTimers();
    void DrainFinishedTransfers();
    void DriveTransfers();
    void DispatchWatches();
    void WaitForActivity(bool poll);
    int WaitMilliseconds() const;
    bool StopCheck();
    void ShutdownCheck();

    std::vector<Transfer*> sessions;
    std::vector<Transfer*> pendingAdd;
    std::vector<Transfer*> pendingRemove;
    std::vector<std::unique_ptr<void, void (*)(void*)>> doomed;
    bool changed = false;
    int epollFd = -1;
    /// Indexed by descriptor number.
    std::vector<Interest> interests;
    std::vector<Ready> ready;
    bool curlTimerArmed = false;
    timespec curlDue{};
    CURLM* multi = nullptr;
    ResultCodeCallback* observer = nullptr;
    std::vector<std::unique_ptr<Timer>> allTimers;
    TimerList timers;
    MethodCallback<NetworkThread> graceCallback;
    MethodCallback<NetworkThread> tickCallback;
    Timer* graceTimer = nullptr;
    Timer* tickTimer = nullptr;
    bool idle = true;
    bool shutdownRequested = false;
    bool stopping = false;
    bool shutdownReported = false;
    uint64_t lastDispatched = 0;
    uint64_t staleMessages = 0;
    std::unique_ptr<ThreadProxy> proxy;
    int proxyIndex = 0;
    uint64_t iterations = 0;
};

/// Interface of objects that run on a thread of their own.
class Threadable {
public:
    virtual ~Threadable() = default;
    virtual void Run() = 0;
};

/// The network thread run on its own POSIX thread (1 MiB stack).
class pthreadNetworkThread : public NetworkThread, public Threadable {
public:
    ~pthreadNetworkThread() override;
    int HandleMessage(const void* payload, size_t size) override { return NetworkThread::HandleMessage(payload, size); }
    void Run() override { NetworkThread::Run(); }
    /// Starts the thread with the given attributes; false when pthread_create failed.
    bool Start(const pthread_attr_t* attributes);
    /// Joins the thread if it was started.
    void Join();

private:
    static void* ThreadMain(void* threadable);
    pthread_t handle{};
    bool started = false;
};
