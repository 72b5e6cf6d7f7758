/*
 * Drives a NetworkThread through start, session changes, deferred deletion, watches and shutdown,
 * and checks what it reports. Most tests run the loop through a LoopRunner, wait for an observer
 * code or run a lambda on the loop, and read the results once the loop has finished. The tests of
 * single messages call HandleMessage directly with no loop running. The pthread test brings its
 * own observer, which has to post StopLoop itself once shutdown is reported.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/Signals.h"
#include "eventloop/NetworkThread.h"
#include "support/FakeSession.h"
#include "support/FunctionCallback.h"
#include "support/LoopRunner.h"
#include "support/RecordingObserver.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Codes the thread reports to its observer; the waits and counts below compare against them, so
// they must match what the thread sends.
constexpr int kStarted = 1, kShutdownFinished = 2, kSessionsChanged = 3, kDestroyed = 4;

// Rounds toward zero: 1299.9 ms becomes 1299 and fails a lower bound of 1300.
long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ProxyMessage Message(ProxyKind kind, void* object = nullptr, void* arg = nullptr, int32_t code = 0) {
    ProxyMessage message;
    message.kind = static_cast<int32_t>(kind);
    message.object = object;
    message.arg = arg;
    message.code = code;
    return message;
}

}  // namespace

TEST(NetworkThreadTest, ShutdownWithoutSessionsFinishesWithoutTheGraceTime) {
    NetworkThread thread;
    LoopRunner loop(thread);
    loop.Start();
    EXPECT_TRUE(loop.WaitForCode(kStarted));
    // Taken before Finish, so the span covers the whole shutdown. Under 1000 ms means the grace
    // time was not waited out, as that takes at least 1300 ms in the next test.
    const auto asked = Clock::now();
    loop.Finish();
    EXPECT_EQ(loop.Count(kShutdownFinished), 1);
    EXPECT_LT(Ms(loop.FirstTime(kShutdownFinished) - asked), 1000);
}

TEST(NetworkThreadTest, SessionThatNeverDetachesFinishesAfterTheGraceTimeAndDiesWithTheThread) {
    auto thread = std::make_unique<NetworkThread>();
    auto* session = new FakeSession(thread.get());  // the thread deletes what is still attached
    bool destroyed = false;
    // The flag lives in the test, so it can be read after the session is gone.
    session->destroyed = &destroyed;
    {
        LoopRunner loop(*thread);
        loop.Start();
        EXPECT_TRUE(session->Start());
        EXPECT_TRUE(loop.WaitForCode(kSessionsChanged));
        const auto asked = Clock::now();
        loop.Finish();
        const long waited = Ms(loop.FirstTime(kShutdownFinished) - asked);
        // A shorter wait would mean the attached session did not hold up the shutdown, a longer
        // one that the grace time did not end it.
        EXPECT_GE(waited, 1300);
        EXPECT_LE(waited, 2500);
        // Running out of grace time does not detach the session; it stays listed until the thread
        // is destroyed.
        EXPECT_EQ(thread->Sessions().size(), 1u);
    }
    int lastCode = 0;
    FunctionCallback lastWord([&](void*, int code) {
        lastCode = code;
        return 0;
    });
    thread->SetObserver(&lastWord);
    // Locals die in reverse order, so lastWord would go before the thread and miss its last
    // report. The explicit reset destroys the thread while its observer still exists.
    thread.reset();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(lastCode, kDestroyed);
}

// What DeleteLater is given outlives the call that gave it, is destroyed once however often it
// was given, and goes at the top of the next iteration, or with the thread when the loop never
// runs again.
TEST(NetworkThreadTest, DeleteLaterDestroysOnceAtTheNextIterationOrWithTheThread) {
    struct Mortal {
        int* deaths;
        ~Mortal() { ++*deaths; }
    };
    for (const bool runLoop : {true, false}) {
        SCOPED_TRACE(runLoop ? "the loop runs" : "the loop never runs");
        int deaths = 0;
        {
            NetworkThread thread;
            if (runLoop) {
                LoopRunner loop(thread);
                loop.Start();
                int deathsInCall = -1;
                uint64_t doomedIn = 0;
                EXPECT_TRUE(loop.RunOnLoop([&] {
                    auto* mortal = new Mortal{&deaths};
                    thread.DeleteLater(mortal);
                    // The same pointer again: without a check for duplicates it would be deleted
                    // twice.
                    thread.DeleteLater(mortal);
                    deathsInCall = deaths;
                    // The iteration number lets the later lambdas tell whether they still run in
                    // the iteration that gave the object away.
                    doomedIn = thread.Iterations();
                }));
                // Alive for the rest of that iteration, gone in every later one.
                for (int look = 0; look < 50; ++look) {
                    // A posted lambda may still run in the same iteration. If doomedIn is 8, a
                    // look in iteration 8 must see 0 deaths and one in iteration 9 must see 1,
                    // which ends the search.
                    uint64_t iteration = 0;
                    int seen = -1;
                    ASSERT_TRUE(loop.RunOnLoop([&] {
                        iteration = thread.Iterations();
                        seen = deaths;
                    }));
                    EXPECT_EQ(seen, iteration == doomedIn ? 0 : 1);
                    if (iteration != doomedIn) break;
                }
                loop.Finish();
                EXPECT_EQ(deathsInCall, 0);
            } else {
                // No loop is started here, so only the thread's destructor can delete the object.
                thread.DeleteLater(new Mortal{&deaths});
                EXPECT_EQ(deaths, 0);
            }
        }
        EXPECT_EQ(deaths, 1);
    }
}

TEST(NetworkThreadTest, ThrowingWatchCallbackDoesNotEndTheLoop) {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        NetworkThread thread;
        LoopRunner loop(thread);
        int throws = 0;
        FunctionCallback thrower([&](void*, int) -> int {
            // Reading sets the eventfd counter back to 0, so the descriptor is not readable again
            // until the next write and each round adds one throw.
            uint64_t value;
            (void)read(fd, &value, sizeof value);
            std::lock_guard lock(loop.mutex);
            ++throws;
            loop.changed.notify_all();
            throw std::runtime_error("watch failed");
        });
        thread.WatchSocket(fd, &thrower);
        loop.Start();
        for (int round = 1; round <= 3; ++round) {
            const uint64_t one = 1;
            EXPECT_EQ(write(fd, &one, sizeof one), 8);
            EXPECT_TRUE(loop.WaitUntil([&] { return throws == round; }));
        }
        // An empty lambda that gets its turn shows the loop still runs after the third throw.
        EXPECT_TRUE(loop.RunOnLoop([] {}));
        loop.Finish();
        EXPECT_EQ(loop.Count(kShutdownFinished), 1);
    }
    // Closed only after the inner scope has destroyed the thread, which watches the descriptor
    // until then.
    close(fd);
}

TEST(NetworkThreadTest, AfterBeginShutdownAddIsIgnoredAndRemoveHonoured) {
    NetworkThread thread;
    // The test owns both sessions. That works only because neither is attached at the end, since
    // the thread deletes those it still holds.
    auto attached = std::make_unique<FakeSession>(&thread);
    auto late = std::make_unique<FakeSession>(&thread);
    int ended = 0;
    RecordingObserver observer;
    observer.ended = [&](Session&) { ++ended; };
    attached->SetObserver(&observer);

    LoopRunner loop(thread);
    loop.Start();
    EXPECT_TRUE(attached->Start());
    EXPECT_TRUE(loop.WaitForCode(kSessionsChanged));
    const auto asked = Clock::now();
    // The order matters: AddSession has to arrive with shutdown already begun, and the removal
    // comes last, while the loop still waits for the attached session.
    thread.PostToSelf(ProxyKind::BeginShutdown);
    thread.PostSessionMessage(ProxyKind::AddSession, late.get());
    loop.Post([&] { thread.QueueRemove(attached.get()); });
    loop.WaitForStop();

    EXPECT_EQ(late->attachCalls, 0);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(attached->State(), SessionState::Idle);
    EXPECT_EQ(attached->Multi(), nullptr);
    EXPECT_TRUE(thread.Sessions().empty());
    // Removing the last session ends the shutdown well before the grace time.
    EXPECT_LT(Ms(loop.FirstTime(kShutdownFinished) - asked), 1000);
}

TEST(NetworkThreadTest, SessionWhoseAttachFailsIsDroppedButStillReported) {
    NetworkThread thread;
    auto session = std::make_unique<FakeSession>(&thread);
    session->attachResult = false;
    LoopRunner loop(thread);
    loop.Start();
    // Start succeeds even though the attach fails; the failure shows only in the session list.
    EXPECT_TRUE(session->Start());
    EXPECT_TRUE(loop.WaitForCode(kSessionsChanged));
    // Starts as true, so a lambda that never ran could not pass for an empty list.
    bool listed = true;
    EXPECT_TRUE(loop.RunOnLoop([&] { listed = !thread.Sessions().empty(); }));
    loop.Finish();
    EXPECT_FALSE(listed);
    EXPECT_EQ(session->attachCalls, 1);
    EXPECT_EQ(loop.Count(kSessionsChanged), 1);
}

TEST(NetworkThreadTest, UnknownKindsAndWrongSizesAreIgnored) {
    NetworkThread thread;
    struct Case {
        int32_t kind;
        size_t size;
        // 0 means the kind is unknown. 1 means it is known, even if the size is wrong and the
        // message has no effect.
        int result;
    } cases[] = {
        {0, 40, 0},               // no kind
        {13, 40, 0},              // above the last kind
        {-1, 40, 0}, {1, 39, 1},  // BeginShutdown, but not a whole message
        {1, 41, 1},
    };
    for (const Case& c : cases) {
        unsigned char payload[64] = {};
        // The kind takes the first four bytes and the rest stay zero. The 64-byte buffer covers
        // the largest size claimed, 41.
        std::memcpy(payload, &c.kind, sizeof c.kind);
        EXPECT_EQ(thread.HandleMessage(payload, c.size), c.result) << "kind " << c.kind << " size " << c.size;
    }
    // Both BeginShutdown messages of the wrong size returned 1, yet neither began a shutdown.
    EXPECT_FALSE(thread.ShutdownRequested());

    // StopLoop before BeginShutdown does not stop; after it, it does.
    ProxyMessage stop = Message(ProxyKind::StopLoop);
    EXPECT_EQ(thread.HandleMessage(&stop, sizeof stop), 1);
    EXPECT_FALSE(thread.Stopping());
    ProxyMessage begin = Message(ProxyKind::BeginShutdown);
    EXPECT_EQ(thread.HandleMessage(&begin, sizeof begin), 1);
    EXPECT_TRUE(thread.ShutdownRequested());
    EXPECT_EQ(thread.HandleMessage(&stop, sizeof stop), 1);
    EXPECT_TRUE(thread.Stopping());
}

namespace {

/// Records the call it receives and whether it was deleted.
class Probe : public ResultCodeCallback {
public:
    // The references point at the test's variables, so what was recorded outlives the probe.
    Probe(void*& arg, int& code, bool& deleted) : arg(arg), code(code), deleted(deleted) {}
    ~Probe() override { deleted = true; }
    using ResultCodeCallback::Call;
    int Call(void* a, int c) override {
        arg = a;
        code = c;
        return 0;
    }

private:
    void*& arg;
    int& code;
    bool& deleted;
};

}  // namespace

TEST(NetworkThreadTest, CallbackKindsPassArgumentAndCodeAndDeleteNothing) {
    NetworkThread thread;
    struct Case {
        ProxyKind kind;
        int expectedCode;
        bool deletes;
    } cases[] = {
        {ProxyKind::InvokeCallback, 0, false},
        {ProxyKind::InvokeResultCallback, 77, false},
    };
    for (const Case& c : cases) {
        void* arg = nullptr;
        int code = -1;
        bool deleted = false;
        auto* probe = new Probe(arg, code, deleted);
        int marker = 0;
        // InvokeResultCallback carries a ResultCodeCallback pointer, InvokeCallback a Callback one.
        void* object = c.kind == ProxyKind::InvokeCallback ? static_cast<void*>(static_cast<Callback*>(probe))
                                                           : static_cast<void*>(probe);
        // Both kinds carry the code 77, but InvokeCallback goes through the call without a code,
        // so the probe gets 0 there.
        ProxyMessage message = Message(c.kind, object, &marker, 77);
        EXPECT_EQ(thread.HandleMessage(&message, sizeof message), 1) << Name(c.kind);
        EXPECT_EQ(arg, &marker) << Name(c.kind);
        EXPECT_EQ(code, c.expectedCode) << Name(c.kind);
        EXPECT_EQ(deleted, c.deletes) << Name(c.kind);
        // Handling the message leaves the probe to the test, which has to free it.
        if (!deleted) delete probe;
    }
}

TEST(NetworkThreadTest, PthreadThreadRunsOnAOneMebibyteStackWithTerminationSignalsBlocked) {
    pthreadNetworkThread thread;
    size_t stackSize = 0;
    sigset_t mask;
    // Gives the mask a defined value even if the observer never fills it.
    sigemptyset(&mask);
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    FunctionCallback observer([&](void*, int code) {
        if (code == kStarted) {
            // The observer is called on the network thread, so pthread_self names that thread and
            // not the test's.
            pthread_attr_t own;
            pthread_getattr_np(pthread_self(), &own);
            pthread_attr_getstacksize(&own, &stackSize);
            pthread_attr_destroy(&own);
            // With a null set nothing is blocked; the call only copies out the current mask.
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        } else if (code == kShutdownFinished) {
            // No LoopRunner stops this loop. StopLoop takes effect only after BeginShutdown, which
            // has been handled by now.
            thread.PostToSelf(ProxyKind::StopLoop);
            std::lock_guard lock(mutex);
            finished = true;
            changed.notify_all();
        }
        return 0;
    });
    thread.SetObserver(&observer);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1 << 20);
    ASSERT_TRUE(thread.Start(&attributes));
    pthread_attr_destroy(&attributes);
    thread.PostToSelf(ProxyKind::BeginShutdown);
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 5s, [&] { return finished; })) {
            std::fprintf(stderr, "network thread did not shut down\n");
            std::abort();  // joining would hang
        }
    }
    // stackSize and mask are written on the network thread, so they are checked only after it has
    // ended.
    thread.Join();
    // The observer is declared after the thread and dies first; left set, it would be called by
    // the thread's destructor, which reports kDestroyed.
    thread.SetObserver(nullptr);
    EXPECT_EQ(stackSize, size_t(1) << 20);
    for (int signal : kTerminationSignals) EXPECT_EQ(sigismember(&mask, signal), 1) << strsignal(signal);
    // Signals raised by a fault in the thread's own code must stay unblocked there.
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE})
        EXPECT_EQ(sigismember(&mask, signal), 0) << strsignal(signal);
    // The caller's own mask is as it was.
    sigset_t own;
    pthread_sigmask(SIG_BLOCK, nullptr, &own);
    EXPECT_EQ(sigismember(&own, SIGTERM), 0);
}
