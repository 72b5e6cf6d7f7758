/*
 * Runs timers on a real NetworkThread, driven by LoopRunner, and checks when and in which order
 * their callbacks run. Each test creates its timers, starts the loop, waits for the calls it
 * expects and finishes the loop before judging the final counts. Timers are armed and cancelled
 * either before the loop starts or on the loop's own thread, from a callback or through RunOnLoop.
 * State that the test waits on while the loop runs is changed under loop.mutex, followed by a
 * notification.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "support/FunctionCallback.h"
#include "support/LoopRunner.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Cuts off fractions of a millisecond, so a gap of 110.9 ms counts as 110.
long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

TEST(TimerTest, ZeroDelayTimerFiresInTheNextIterationWithoutWaiting) {
    NetworkThread thread;
    LoopRunner loop(thread);
    uint64_t firedIn = 0;
    Clock::time_point firedAt;
    FunctionCallback onTimer([&](void*, int) {
        std::lock_guard lock(loop.mutex);
        // Also serves as the signal that the timer fired: it starts at 0, and the expected value,
        // armedIn + 1, cannot be 0.
        firedIn = thread.Iterations();
        firedAt = Clock::now();
        loop.changed.notify_all();
        return 0;
    });
    Timer* timer = thread.CreateTimer(&onTimer, 0, false);
    loop.Start();

    uint64_t armedIn = 0;
    Clock::time_point armedAt;
    // Arming from inside the loop ties the timer to a known iteration, which arming from the
    // test's thread could not do.
    EXPECT_TRUE(loop.RunOnLoop([&] {
        armedIn = thread.Iterations();
        armedAt = Clock::now();
        thread.ArmTimer(timer, 0, false, nullptr);
    }));
    EXPECT_TRUE(loop.WaitUntil([&] { return firedIn != 0; }));
    EXPECT_EQ(firedIn, armedIn + 1);
    // A wait would have lasted until the 5 s tick.
    EXPECT_LT(Ms(firedAt - armedAt), 1000);
    EXPECT_TRUE(timer->fired);
    EXPECT_FALSE(timer->armed);
    loop.Finish();
}

TEST(TimerTest, RepeatingPeriodIncludesTheCallbackAndSelfCancelHolds) {
    NetworkThread thread;
    LoopRunner loop(thread);
    constexpr size_t kFires = 6;
    std::vector<Clock::time_point> fires;
    // Declared ahead of the callback, which captures it by reference, and filled in before the
    // loop starts.
    Timer* timer = nullptr;
    FunctionCallback slow([&](void*, int) {
        size_t count;
        {
            // The lock ends with this block, so the sleep does not hold up the waiting test; the
            // count is copied out for use after it.
            std::lock_guard lock(loop.mutex);
            fires.push_back(Clock::now());
            count = fires.size();
            loop.changed.notify_all();
        }
        std::this_thread::sleep_for(30ms);
        // A repeating timer cancelled by its own callback is not re-armed behind its back.
        if (count == kFires) thread.CancelTimer(timer);
        return 0;
    });
    timer = thread.CreateTimer(&slow, 100, true);
    thread.ArmTimer(timer, 100'000, true, nullptr);
    loop.Start();

    EXPECT_TRUE(loop.WaitUntil([&] { return fires.size() >= kFires; }, 5s));
    // Longer than three periods, so a timer re-armed despite its cancellation would add a seventh
    // fire.
    std::this_thread::sleep_for(400ms);
    loop.Finish();
    ASSERT_EQ(fires.size(), kFires);
    for (size_t i = 1; i < fires.size(); ++i) {
        const long gap = Ms(fires[i] - fires[i - 1]);
        // The period is 100 ms and the callback takes 30, so a period counted from the callback's
        // end gives about 130. Counted from its start it would give about 100 and fail here.
        EXPECT_GE(gap, 110) << "fire " << i;
        // Loose: a loaded machine may wake the loop late.
        EXPECT_LE(gap, 1000) << "fire " << i;
    }
}

TEST(TimerTest, TimersFireInExpiryOrderAndCancelledOnesNever) {
    NetworkThread thread;
    LoopRunner loop(thread);
    std::vector<char> order;
    auto recorder = [&](char name) {
        // The name is captured by value because the parameter is gone once the recorder returns.
        return FunctionCallback([&, name](void*, int) {
            std::lock_guard lock(loop.mutex);
            order.push_back(name);
            loop.changed.notify_all();
            return 0;
        });
    };
    FunctionCallback a = recorder('a'), b = recorder('b'), c = recorder('c'), d = recorder('d');
    Timer* ta = thread.CreateTimer(&a, 0, false);
    Timer* tb = thread.CreateTimer(&b, 0, false);
    Timer* tc = thread.CreateTimer(&c, 0, false);
    Timer* td = thread.CreateTimer(&d, 0, false);
    thread.ArmTimer(ta, 90'000, false, nullptr);
    thread.ArmTimer(tb, 30'000, false, nullptr);
    thread.ArmTimer(tc, 60'000, false, nullptr);
    // Due between b and c, so a cancellation that failed would put d in the middle of the order.
    thread.ArmTimer(td, 45'000, false, nullptr);
    thread.CancelTimer(td);
    EXPECT_FALSE(td->armed);
    loop.Start();
    EXPECT_TRUE(loop.WaitUntil([&] { return order.size() >= 3; }));
    std::this_thread::sleep_for(100ms);
    loop.Finish();
    EXPECT_EQ(order, (std::vector<char>{'b', 'c', 'a'}));
}

// Two timers due in one pass: what the first callback does to the second must hold.
TEST(TimerTest, DueTimerCancelledByAnEarlierCallbackIsNotCalled) {
    NetworkThread thread;
    LoopRunner loop(thread);
    Timer* second = nullptr;
    int firstCalls = 0, secondCalls = 0;
    FunctionCallback onFirst([&](void*, int) {
        ++firstCalls;
        thread.CancelTimer(second);
        return 0;
    });
    FunctionCallback onSecond([&](void*, int) {
        ++secondCalls;
        return 0;
    });
    Timer* first = thread.CreateTimer(&onFirst, 0, false);
    second = thread.CreateTimer(&onSecond, 0, false);
    thread.ArmTimer(first, 0, false, nullptr);
    // Due 1 us after the first, and the loop starts only later, so both are already due in its
    // first pass with the first one ahead.
    thread.ArmTimer(second, 1, false, nullptr);
    loop.Start();
    // Nothing signals that a call did not happen, so the test gives the loop time for it. The
    // plain counters are read only after Finish.
    std::this_thread::sleep_for(100ms);
    loop.Finish();
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
}

TEST(TimerTest, ThrowingCallbackLosesNeitherItsRepeatsNorOtherDueTimers) {
    NetworkThread thread;
    LoopRunner loop(thread);
    int throws = 0, otherCalls = 0;
    Timer* throwing = nullptr;
    FunctionCallback thrower([&](void*, int) -> int {
        // Released as the exception unwinds, so the test can go on waiting.
        std::lock_guard lock(loop.mutex);
        ++throws;
        // Takes effect for the re-arming that follows this callback; with the interval left at 0
        // the timer would be due again at once.
        throwing->intervalUs = 10'000;  // first due at once, beside `later`; then every 10 ms
        loop.changed.notify_all();
        throw std::runtime_error("timer callback failed");
    });
    FunctionCallback other([&](void*, int) {
        std::lock_guard lock(loop.mutex);
        ++otherCalls;
        loop.changed.notify_all();
        return 0;
    });
    throwing = thread.CreateTimer(&thrower, 0, true);
    Timer* later = thread.CreateTimer(&other, 0, false);
    thread.ArmTimer(throwing, 0, true, nullptr);
    thread.ArmTimer(later, 1, false, nullptr);
    loop.Start();
    // Three throws show that the timer goes on repeating after a failure, and the other call shows
    // that a throw does not lose a timer due in the same pass.
    EXPECT_TRUE(loop.WaitUntil([&] { return otherCalls == 1 && throws >= 3; }));
    // The loop is still running, so the cancellation is handed to its thread.
    EXPECT_TRUE(loop.RunOnLoop([&] { thread.CancelTimer(throwing); }));
    loop.Finish();
    EXPECT_EQ(otherCalls, 1);
}

// A wait cut to whole milliseconds must round up: rounded down, the last part of every period
// becomes a busy loop of zero-timeout polls until the timer is due.
TEST(TimerTest, WaitsForATimerDueWithinAMillisecondRatherThanSpinning) {
    NetworkThread thread;
    LoopRunner loop(thread);
    constexpr size_t kFires = 40;
    uint64_t firstIteration = 0;
    uint64_t lastIteration = 0;
    size_t fires = 0;
    Timer* timer = nullptr;
    FunctionCallback onTimer([&](void*, int) {
        std::lock_guard lock(loop.mutex);
        // Counting starts at the first fire, which leaves the iterations of starting up out of the
        // result.
        if (++fires == 1) firstIteration = thread.Iterations();
        // From fire 1 to fire 40 there are 39 periods, so one wake-up each gives about 39
        // iterations against a limit of 120. Polling through the last half millisecond of every
        // period would go far beyond that.
        if (fires == kFires) {
            lastIteration = thread.Iterations();
            thread.CancelTimer(timer);
            loop.changed.notify_all();
        }
        return 0;
    });
    // 2.5 ms: every period ends with half a millisecond that a rounded-down wait would poll.
    timer = thread.CreateTimer(&onTimer, 2, true);
    thread.ArmTimer(timer, 2'500, true, nullptr);
    loop.Start();
    EXPECT_TRUE(loop.WaitUntil([&] { return fires >= kFires; }, 5s));
    loop.Finish();
    // One wake-up a period, and some room for the proxy's and a late one's.
    EXPECT_LT(lastIteration - firstIteration, 3 * kFires);
}
