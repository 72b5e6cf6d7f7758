/*
 * Checks how a session judges finished transfers, retries, watches for missing data, stops,
 * restarts and is released. Most tests call the session and its thread object directly without
 * starting a loop, so timers are inspected as armed or not, queued sessions are read from the
 * pending list, and doomed ones are deleted by an explicit call. The fake session's counters and
 * preset results stand in for the real stop and attach steps, while observer hooks play the owner.
 * Two tests run real transfers against a local HTTP server, and the last one runs the real loop to
 * measure the watchdog against the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/ThreadProxy.h"
#include "eventloop/Timer.h"
#include "support/FakeSession.h"
#include "support/FunctionCallback.h"
#include "support/LoopRunner.h"
#include "support/RecordingObserver.h"
#include "support/TinyHttpServer.h"

namespace {

// Extra headers are pasted in before Content-Length, so each must bring its own CRLF. The zero
// length lets curl finish without waiting for a body, and Connection: close makes a repeated
// request open a new connection.
std::string Answer(int status, const std::string& extraHeaders = "") {
    return "HTTP/1.1 " + std::to_string(status) + " Canned\r\n" + extraHeaders +
           "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// googletest builds a new fixture for each test, so pending and doomed sessions do not carry over
// between tests. Rows of a table inside one test do share the thread.
class SessionTest : public ::testing::Test {
protected:
    /// An observer hook that counts its calls.
    static RecordingObserver::Hook Counting(int& calls) {
        // The counter is captured by reference and must outlive every call of the hook.
        return [&calls](Session&) { ++calls; };
    }

    NetworkThread thread;  // declared first: sessions must die before their thread
};

}  // namespace

// CURLE_OK only says that the exchange completed, so a 404 arrives with CURLE_OK and must still be
// turned into a failure by its status.
TEST_F(SessionTest, StatusDecidesFailureWhenCurlSucceeded) {
    struct Case {
        const char* name;
        int status;  // 0: no transfer ran
        bool failed;
    } cases[] = {
        {"200 OK", 200, false},       {"204 No Content", 204, false},
        {"404 Not Found", 404, true}, {"503 Service Unavailable", 503, true},
        {"no status", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TinyHttpServer> server;
        // The row without a status never connects here, because its perform is skipped below.
        std::string url = "http://127.0.0.1:1/";
        if (c.status != 0) {
            server = std::make_unique<TinyHttpServer>(std::vector<std::string>{Answer(c.status)});
            ASSERT_NE(server->Port(), 0);
            url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/media";
        }
        FakeSession session(&thread, url);
        session.SetTimeoutSeconds(5);
        session.SetUpHandle();
        // A handle that has received no response has status 0 in libcurl. CheckFailure must not
        // take that for an HTTP error, so the last row expects no failure and a recorded status of
        // 0.
        if (c.status != 0) {
            ASSERT_EQ(curl_easy_perform(session.Easy()), CURLE_OK);
        }
        bool retry = false;
        EXPECT_EQ(session.CheckFailure(CURLE_OK, retry), c.failed);
        // With no observer to object, retry follows the failure: 503 gives true, 204 leaves it
        // false.
        EXPECT_EQ(retry, c.failed);
        EXPECT_EQ(session.LastStatusCode(), c.status);
        EXPECT_EQ(session.LastCurlCode(), 0);
    }
}

// No transfer runs; the error code is simply handed in. The recorded status must be -1, which
// keeps a curl error apart from the 0 of a handle that has had no response.
TEST_F(SessionTest, CurlErrorIsAFailureWithoutStatus) {
    FakeSession session(&thread);
    session.SetUpHandle();
    bool retry = false;
    EXPECT_TRUE(session.CheckFailure(CURLE_COULDNT_CONNECT, retry));
    EXPECT_TRUE(retry);
    EXPECT_EQ(session.LastCurlCode(), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(session.LastStatusCode(), -1);
}

TEST_F(SessionTest, OnlyTheOwnersNoVetoesTheRetry) {
    struct Case {
        bool hasObserver;
        bool answer;
        // In the first row the answer is false but nobody is there to give it, so the retry
        // stands. Only the third row, an installed observer answering false, turns it off. All
        // three rows are still failures.
        bool retry;
    } cases[] = {{false, false, true}, {true, true, true}, {true, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "observer " << c.hasObserver << " answer " << c.answer);
        FakeSession session(&thread);
        int calls = 0;
        RecordingObserver observer;
        observer.error = [&](Session&) {
            ++calls;
            return c.answer;
        };
        if (c.hasObserver) session.SetObserver(&observer);
        bool retry = false;
        EXPECT_TRUE(session.CheckFailure(CURLE_COULDNT_CONNECT, retry));
        EXPECT_EQ(retry, c.retry);
        EXPECT_EQ(calls, c.hasObserver ? 1 : 0);
    }
}

// Errors that arrive while a stop is under way are swallowed whole: no failure, no retry, no call
// to the owner, and the last curl code stays 0.
TEST_F(SessionTest, NothingIsReportedWhileStopping) {
    for (SessionState state : {SessionState::Stopping, SessionState::RestartPending}) {
        SCOPED_TRACE(Name(state));
        FakeSession session(&thread);
        int calls = 0;
        RecordingObserver observer;
        // The hook counts the call and then answers true, so if it were wrongly consulted both the
        // count and the retry flag could show it.
        observer.error = [&](Session&) { return ++calls, true; };
        session.SetObserver(&observer);
        session.SetState(state);
        bool retry = false;
        EXPECT_FALSE(session.CheckFailure(CURLE_COULDNT_CONNECT, retry));
        EXPECT_FALSE(retry);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(session.LastCurlCode(), 0);
    }
}

// A challenged request is repeated with Basic credentials, on the port that overrides the
// URL's, and no request carries a User-Agent.
TEST_F(SessionTest, HandleLogsInOnTheGivenPortWithoutUserAgent) {
    // The answers are played in order: the 401 provokes the login and the 200 accepts it.
    TinyHttpServer server({Answer(401, "WWW-Authenticate: Basic realm=\"cam\"\r\n"), Answer(200)});
    ASSERT_NE(server.Port(), 0);
    // Port 1 in the URL is a decoy. The requests can reach the server only if SetPort takes
    // precedence.
    FakeSession session(&thread, "http://127.0.0.1:1/tarn-cgi/mjpg/video.cgi");
    session.SetPort(server.Port());
    session.SetTimeoutSeconds(5);
    session.SetUpHandle();
    char* owner = nullptr;
    ASSERT_EQ(curl_easy_getinfo(session.Easy(), CURLINFO_PRIVATE, &owner), CURLE_OK);
    // The handle's private pointer comes back untyped, so it has to be stored as a Transfer
    // pointer. A base subobject may sit at a different address from the whole session, hence the
    // comparison after converting to the base.
    EXPECT_EQ(reinterpret_cast<Transfer*>(owner), static_cast<Transfer*>(&session));

    // One perform covers both requests, since curl answers the challenge within the same transfer.
    ASSERT_EQ(curl_easy_perform(session.Easy()), CURLE_OK);
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test and 0 means it matched.
    EXPECT_EQ(requests[0].rfind("GET /tarn-cgi/mjpg/video.cgi HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n") == std::string::npos, false) << requests[1];
    for (const std::string& request : requests) EXPECT_EQ(request.find("User-Agent"), std::string::npos) << request;
}

// A released session outlives the call that released it (its caller may still be on the
// stack) and goes at the loop's next iteration.
TEST_F(SessionTest, ReleaseOfANeverAttachedSessionDeletesItAtTheNextIteration) {
    bool destroyed = false;
    // Created with new and never deleted here, because a successful Release hands the session to
    // the thread, whose DeleteDoomed destroys it.
    auto* session = new FakeSession(&thread);
    session->destroyed = &destroyed;
    EXPECT_TRUE(session->Release());
    EXPECT_FALSE(destroyed);
    EXPECT_TRUE(thread.IsDoomed(session));
    thread.DeleteDoomed();
    EXPECT_TRUE(destroyed);
}

// While a multi handle is set, Release may only note the request and ask for a stop. It returns
// false and does not doom the session, so the unique_ptr remains the owner and deletes it once.
TEST_F(SessionTest, ReleaseOfAnAttachedSessionStopsIt) {
    bool destroyed = false;
    auto session = std::make_unique<FakeSession>(&thread);
    session->destroyed = &destroyed;
    session->SetMulti(thread.Multi());
    EXPECT_FALSE(session->Release());
    EXPECT_EQ(session->stopCalls, 1);
    EXPECT_TRUE(session->ReleaseRequested());
    EXPECT_FALSE(thread.IsDoomed(session.get()));
    EXPECT_FALSE(destroyed);
}

TEST_F(SessionTest, DetachEndsAndReleasesWhenAsked) {
    struct Case {
        bool release;
        bool hasObserver;
    } cases[] = {{false, true}, {true, false}, {true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "release " << c.release << " observer " << c.hasObserver);
        bool destroyed = false;
        auto* session = new FakeSession(&thread);
        session->destroyed = &destroyed;
        int ended = 0, released = 0;
        RecordingObserver observer;
        observer.ended = Counting(ended);
        observer.released = Counting(released);
        if (c.hasObserver) session->SetObserver(&observer);
        session->SetMulti(thread.Multi());
        session->SetState(SessionState::Stopping);
        // Sets directly the flag that Release leaves behind on an attached session.
        session->SetReleaseRequested(c.release);
        session->Detach();
        EXPECT_EQ(ended, c.hasObserver ? 1 : 0);
        EXPECT_EQ(released, c.release && c.hasObserver ? 1 : 0);
        // Never inside the call: its caller may still be using it.
        EXPECT_FALSE(destroyed);
        EXPECT_EQ(session->State(), SessionState::Idle);
        EXPECT_EQ(session->Multi(), nullptr);
        EXPECT_EQ(thread.IsDoomed(session), c.release);
        // A second detach (a late removal from the loop's list) must not doom it twice.
        session->Detach();
        thread.DeleteDoomed();
        // After DeleteDoomed the pointer may dangle, so the outcome is read from the local flag
        // and not from the session.
        EXPECT_EQ(destroyed, c.release);
        // Without a release request the thread never takes ownership, so this row's session is
        // still the test's to delete.
        if (!destroyed) delete session;
    }
}

// A detach with a restart pending is a pause and not an end: the owner hears nothing, and the
// session goes back into the add queue exactly once.
TEST_F(SessionTest, RestartPendingDetachComesBackWithAFreshHandle) {
    FakeSession session(&thread);
    session.SetUpHandle();
    int ended = 0;
    RecordingObserver observer;
    observer.ended = Counting(ended);
    session.SetObserver(&observer);
    session.SetState(SessionState::RestartPending);
    session.Detach();
    EXPECT_EQ(session.State(), SessionState::Idle);
    // One set-up is the call above, the other comes from Detach, which prepares a new handle
    // before queueing.
    EXPECT_EQ(session.setUpCalls, 2);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(thread.PendingAdd(), std::vector<Transfer*>{&session});
}

// Follows one failure through to recovery: the failed transfer moves the session to Recovering
// with a new handle, a failed attach arms the timer again, and a successful one returns it to
// Streaming.
TEST_F(SessionTest, RecoverArmsTheThirtySecondRetryAndRetriesUntilAttached) {
    FakeSession session(&thread);
    session.SetUpHandle();
    session.SetMulti(thread.Multi());
    session.SetState(SessionState::Streaming);
    EXPECT_EQ(session.TransferDone(CURLE_COULDNT_CONNECT), TransferChanged);
    EXPECT_EQ(session.State(), SessionState::Recovering);
    EXPECT_EQ(session.setUpCalls, 2);
    Timer* retry = session.RetryTimer();
    EXPECT_TRUE(retry->armed);
    // 30'000'000 microseconds are 30 s. The timer is one-shot, so every failed attempt has to arm
    // it again or the retries would end.
    EXPECT_EQ(retry->intervalUs, 30'000'000u);
    EXPECT_FALSE(retry->repeating);

    // Imitates the timer having fired. It also clears the armed flag, so finding it set afterwards
    // proves that OnRetryTimer armed it anew.
    thread.CancelTimer(retry);
    session.attachResult = false;
    session.OnRetryTimer(nullptr);
    EXPECT_TRUE(retry->armed);  // again in 30 s
    EXPECT_EQ(retry->intervalUs, 30'000'000u);

    thread.CancelTimer(retry);
    session.attachResult = true;
    session.OnRetryTimer(nullptr);
    EXPECT_FALSE(retry->armed);
    EXPECT_EQ(session.State(), SessionState::Streaming);
    EXPECT_EQ(session.Multi(), thread.Multi());
}

// Each row gives the owner's answer to a time-out and what must follow. The numbers are verdicts:
// 0 restarts, 1 keeps waiting, 2 stops, and no owner counts as 2. The time-out itself takes the
// session out of Streaming, which is why even the keep-waiting row, with no stop at all, ends in
// Recovering.
TEST_F(SessionTest, DataTimeoutFollowsTheOwnersVerdict) {
    // Outside the verdicts' values; it is never returned as one, because no observer is installed
    // for it.
    constexpr int kNoObserver = -1;
    struct Case {
        const char* name;
        int verdict;
        // Whether the fake's stop reports that it detached at once. If so, the restart completes
        // inside the timer call and ends Idle; otherwise the session waits in RestartPending for a
        // later detach.
        bool stopDetaches;
        bool shuttingDown;
        bool callbackGoesIdle;
        int result;
        SessionState state;
        int stops;
        bool newHandle;
        bool requeued;
    } cases[] = {
        {"no owner: stop", kNoObserver, false, false, false, 2, SessionState::Recovering, 1, false, false},
        {"stop", 2, false, false, false, 2, SessionState::Recovering, 1, false, false},
        {"keep waiting", 1, false, false, false, 1, SessionState::Recovering, 0, false, false},
        {"restart, detached at once", 0, true, false, false, 0, SessionState::Idle, 1, true, true},
        {"restart while shutting down", 0, true, true, false, 0, SessionState::Idle, 1, true, false},
        {"restart after the stop", 0, false, false, false, 0, SessionState::RestartPending, 1, false, false},
        {"owner wound it up", 0, false, false, true, 0, SessionState::Idle, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A thread per row, since a shutdown begun in one row would otherwise still hold in the
        // next, and the pending count must cover one session only.
        NetworkThread own;
        if (c.shuttingDown) {
            ProxyMessage begin;
            begin.kind = static_cast<int32_t>(ProxyKind::BeginShutdown);
            own.HandleMessage(&begin, sizeof begin);
        }
        FakeSession session(&own);
        session.SetUpHandle();
        session.SetState(SessionState::Streaming);
        // Set beforehand so that the last check can show a restart clearing it.
        session.SetReleaseRequested(true);
        session.stopResult = c.stopDetaches;
        RecordingObserver observer;
        observer.timeout = [&](Session&) {
            // The owner may end the session from inside its own callback. The watchdog must then
            // look at the state again: in this row it does not stop, restart or queue anything.
            if (c.callbackGoesIdle) session.SetState(SessionState::Idle);
            return static_cast<WatchdogVerdict>(c.verdict);
        };
        if (c.verdict != kNoObserver) session.SetObserver(&observer);

        EXPECT_EQ(session.OnDataTimer(nullptr), c.result);
        EXPECT_EQ(session.State(), c.state) << Name(session.State());
        EXPECT_EQ(session.stopCalls, c.stops);
        EXPECT_EQ(session.setUpCalls, c.newHandle ? 2 : 1);
        // Shutdown suppresses only the queueing. That row still gets its second handle and ends
        // Idle, but must not be added to a loop that is closing.
        EXPECT_EQ(own.PendingAdd().size(), c.requeued ? 1u : 0u);
        // The stop count excludes the row where the owner wound the session up, which has verdict
        // 0 but never restarts.
        if (c.verdict == 0 && c.stops == 1) {
            EXPECT_FALSE(session.ReleaseRequested());  // a restart is not a release
        }
    }
}

// The session's state machine, one row per (state, event): a stop asked for ends any state
// but Idle and wins over a pending restart; the watchdog's own stop leaves the restart pending;
// a detach leaves the session Idle and queues it again only when a restart was pending.
enum class Event { Stop, RestartStop, Detach, StopThenDetach };

// The requeued flag is compared with the pending list after the event: true means exactly one
// entry, false means none.
struct TransitionCase {
    SessionState from;
    Event event;
    SessionState to;
    bool requeued;
};

// The result becomes part of a generated test name, so a new event needs its own case here.
const char* EventName(Event event) {
    switch (event) {
    case Event::Stop: return "Stop";
    case Event::RestartStop: return "RestartStop";
    case Event::Detach: return "Detach";
    case Event::StopThenDetach: return "StopThenDetach";
    }
    return "?";
}

// Derives from TestWithParam and so needs its own thread member. Each row gets a fresh one, and
// its pending list holds nothing from other rows.
class SessionTransitionTest : public testing::TestWithParam<TransitionCase> {
protected:
    NetworkThread thread;
};

TEST_P(SessionTransitionTest, GoesWhereTheDiagramSays) {
    const TransitionCase& c = GetParam();
    FakeSession session(&thread);
    session.SetUpHandle();
    session.SetState(c.from);
    switch (c.event) {
    case Event::Stop:
        // This flag is all that separates Stop from RestartStop; both then make the same call.
        // With it a pending restart is dropped for Stopping, without it RestartPending stays.
        session.SetStopRequested(true);
        session.EnterStopping("stop");
        break;
    case Event::RestartStop: session.EnterStopping("the watchdog's stop"); break;
    // Stopping first replaces RestartPending, so the detach finds no restart to carry out. Compare
    // the plain Detach from the same state, which queues the session.
    case Event::StopThenDetach:
        session.SetStopRequested(true);
        session.EnterStopping("stop");
        session.Detach();
        break;
    case Event::Detach: session.Detach(); break;
    }
    EXPECT_EQ(session.State(), c.to) << Name(session.State());
    EXPECT_EQ(thread.PendingAdd().size(), c.requeued ? 1u : 0u);
}

constexpr SessionState kIdle = SessionState::Idle, kStarting = SessionState::Starting,
                       kStreaming = SessionState::Streaming, kRecovering = SessionState::Recovering,
                       kStopping = SessionState::Stopping, kRestartPending = SessionState::RestartPending;

// Each of the six states meets Stop, RestartStop and Detach. StopThenDetach is needed only from
// RestartPending, the one state where a detach queues again. Note that RestartStop from Streaming
// gives Stopping: EnterStopping keeps a pending restart but does not create one.
INSTANTIATE_TEST_SUITE_P(Rows, SessionTransitionTest,
                         testing::Values(TransitionCase{kIdle, Event::Stop, kIdle, false},
                                         TransitionCase{kStarting, Event::Stop, kStopping, false},
                                         TransitionCase{kStreaming, Event::Stop, kStopping, false},
                                         TransitionCase{kRecovering, Event::Stop, kStopping, false},
                                         TransitionCase{kStopping, Event::Stop, kStopping, false},
                                         TransitionCase{kRestartPending, Event::Stop, kStopping, false},
                                         TransitionCase{kIdle, Event::RestartStop, kIdle, false},
                                         TransitionCase{kStarting, Event::RestartStop, kStopping, false},
                                         TransitionCase{kStreaming, Event::RestartStop, kStopping, false},
                                         TransitionCase{kRecovering, Event::RestartStop, kStopping, false},
                                         TransitionCase{kStopping, Event::RestartStop, kStopping, false},
                                         TransitionCase{kRestartPending, Event::RestartStop, kRestartPending, false},
                                         TransitionCase{kIdle, Event::Detach, kIdle, false},
                                         TransitionCase{kStarting, Event::Detach, kIdle, false},
                                         TransitionCase{kStreaming, Event::Detach, kIdle, false},
                                         TransitionCase{kRecovering, Event::Detach, kIdle, false},
                                         TransitionCase{kStopping, Event::Detach, kIdle, false},
                                         TransitionCase{kRestartPending, Event::Detach, kIdle, true},
                                         TransitionCase{kRestartPending, Event::StopThenDetach, kIdle, false}),
                         [](const testing::TestParamInfo<TransitionCase>& info) {
                             // googletest requires unique names made of letters, digits and
                             // underscores. State and event together are unique because no pair
                             // appears twice in the rows.
                             return std::string(Name(info.param.from)) + "_" + EventName(info.param.event);
                         });

TEST_F(SessionTest, StartFromIdlePostsAddSessionWithAHandle) {
    FakeSession session(&thread);
    // No handle was set up beforehand, so Start has to create it. The session is not added
    // directly but through a message waiting in the proxy.
    EXPECT_TRUE(session.Start());
    EXPECT_NE(session.Easy(), nullptr);
    EXPECT_TRUE(thread.Proxy()->HasPending());
    // Nothing to renew in the base; other states refuse.
    for (SessionState state :
         {SessionState::Streaming, SessionState::Starting, SessionState::Recovering, SessionState::Stopping}) {
        session.SetState(state);
        EXPECT_FALSE(session.Start()) << Name(state);
    }
}

// The Timer objects are read after the session has gone, so destruction has to disarm them while
// they stay readable through the thread.
TEST_F(SessionTest, DestroyingASessionDisarmsItsTimersAndLeavesTheLoop) {
    Timer* data = nullptr;
    Timer* retry = nullptr;
    {
        FakeSession session(&thread);
        session.KickDataTimer();
        session.Recover();
        data = session.DataTimer();
        retry = session.RetryTimer();
        EXPECT_TRUE(data->armed);
        EXPECT_EQ(data->intervalUs, 12'000'000u);
        EXPECT_TRUE(retry->armed);
        // Gives the destructor a queue entry to remove; one left behind would point to a destroyed
        // session.
        thread.QueueAdd(&session);
    }
    EXPECT_FALSE(data->armed);
    EXPECT_FALSE(retry->armed);
    EXPECT_TRUE(thread.PendingAdd().empty());
}

// Rearming the timer for each packet would be costly, so a kick arms it once and afterwards only
// records the time. The timer handler then decides between a real time-out and waiting out the
// remainder.
TEST_F(SessionTest, PacketsOnlyNoteTheTimeAndTheWatchdogLooksAtItWhenItFires) {
    FakeSession session(&thread);
    session.SetUpHandle();
    session.SetState(SessionState::Streaming);
    int timeouts = 0;
    RecordingObserver observer;
    observer.timeout = [&](Session&) {
        ++timeouts;
        return WatchdogVerdict::KeepWaiting;
    };
    session.SetObserver(&observer);
    Timer* data = session.DataTimer();

    session.KickDataTimer();
    ASSERT_TRUE(data->armed);
    // Compared after a thousand kicks: an unchanged generation shows that none of them touched the
    // armed timer.
    const uint64_t generation = data->generation;
    const timespec firstExpiry = data->expiry;
    // Packets after the first leave the timer list alone.
    for (int packet = 0; packet < 1000; ++packet) session.KickDataTimer();
    // Taken after the last kick, so it is an upper bound for the packet time the session recorded.
    const timespec afterLastPacket = MonotonicNow();
    EXPECT_EQ(data->generation, generation);

    // Fired while data is recent: no time-out, due again a whole interval after the last packet.
    EXPECT_EQ(session.OnDataTimer(nullptr), 0);
    // The 0 returned above is also what a restart returns; the untouched counter and state show
    // that the owner was not asked.
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(session.State(), SessionState::Streaming);
    EXPECT_TRUE(data->armed);
    EXPECT_EQ(data->intervalUs, 12'000'000u);
    // Due a whole interval after the last packet: not before the first expiry, and not later
    // than an interval after the kicks ended.
    EXPECT_TRUE(NotLater(firstExpiry, data->expiry));
    EXPECT_TRUE(NotLater(data->expiry, AddMicroseconds(afterLastPacket, 12'000'000)));
}

TEST_F(SessionTest, WatchdogFiresOneIntervalAfterTheLastPacketAndNeverWhilePacketsFlow) {
    constexpr uint64_t kIntervalUs = 200'000;
    // 40 packets at 20 ms take 800 ms, four times the 200 ms interval, so a watchdog that ignored
    // the kicks would fire during the flow.
    constexpr int kPackets = 40;  // every 20 ms: four intervals of steady data
    FakeSession session(&thread);
    session.SetUpHandle();
    session.SetState(SessionState::Streaming);
    // Shortened before the first kick, so the watchdog is armed with 200 ms and not the usual 12
    // s.
    session.DataTimer()->intervalUs = kIntervalUs;
    LoopRunner loop(thread);
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastPacket{};
    Clock::time_point timedOut{};
    int timeouts = 0;
    RecordingObserver observer;
    observer.timeout = [&](Session&) {
        timedOut = Clock::now();
        // The counters change on the loop's thread, so they go through the runner and are read
        // only in its wait or under its mutex.
        loop.Note(timeouts);
        return WatchdogVerdict::KeepWaiting;
    };
    session.SetObserver(&observer);
    int packets = 0;
    FunctionCallback onPacket([&](void*, int) {
        session.KickDataTimer();
        lastPacket = Clock::now();
        return loop.Note(packets);
    });
    Timer* packetTimer = thread.CreateTimer(&onPacket, 20, true);
    loop.Start();
    // Once the loop runs, timers are armed and cancelled on its own thread. The period here is in
    // microseconds.
    EXPECT_TRUE(loop.RunOnLoop([&] { thread.ArmTimer(packetTimer, 20'000, true, nullptr); }));
    ASSERT_TRUE(loop.WaitUntil([&] { return packets >= kPackets; }, std::chrono::seconds(10)));
    // Packet callbacks run on the loop too, so after this returns lastPacket no longer changes.
    EXPECT_TRUE(loop.RunOnLoop([&] { thread.CancelTimer(packetTimer); }));
    EXPECT_TRUE(loop.WaitUntil([&] { return timeouts == 1; }));
    std::lock_guard lock(loop.mutex);
    EXPECT_EQ(timeouts, 1);
    // A time-out during the flow would lie before the last packet and make this difference
    // negative, so the check also catches a watchdog that fired too early.
    EXPECT_GE(timedOut - lastPacket, std::chrono::microseconds(kIntervalUs));
}
