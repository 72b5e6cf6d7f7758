#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "support/FunctionCallback.h"

/// Runs a NetworkThread's loop on a std::thread the way the program does: it records the
/// observer's codes, answers code 2 with StopLoop, and ends with BeginShutdown. Every wait is
/// bounded; a loop that does not stop in time aborts the test program rather than hang it.
class LoopRunner {
public:
    using Clock = std::chrono::steady_clock;
    struct Event {
        int code;
        Clock::time_point when;
    };

    explicit LoopRunner(NetworkThread& thread) : thread(thread), observer(this, &LoopRunner::OnEvent) {
        thread.SetObserver(&observer);
    }
    ~LoopRunner() {
        if (runner.joinable()) Finish();
        thread.SetObserver(nullptr);
    }
    LoopRunner(const LoopRunner&) = delete;
    LoopRunner& operator=(const LoopRunner&) = delete;

    void Start() {
        runner = std::thread([this] {
            thread.Run();
            std::lock_guard lock(mutex);
            finished = true;
            changed.notify_all();
        });
    }

    /// Runs `action` on the loop thread in a later iteration. Any thread.
    void Post(std::function<void()> action) {
        FunctionCallback* callback = FunctionCallback::Make(std::move(action));
        {
            std::lock_guard lock(postedMutex);
            posted.emplace_back(callback);
        }
        thread.PostToSelf(ProxyKind::InvokeCallback, callback);
    }

    /// Counts an event seen on the loop and wakes WaitUntil; returns 0 for use as a callback result.
    int Note(int& counter) {
        std::lock_guard lock(mutex);
        ++counter;
        changed.notify_all();
        return 0;
    }
    /// Waits until `done` holds (checked under the runner's lock), at most `limit`.
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
    /// Runs `action` on the loop and waits until it has run.
    bool RunOnLoop(std::function<void()> action, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto ran = std::make_shared<bool>(false);
        Post([this, ran, action = std::move(action)] {
            action();
            std::lock_guard lock(mutex);
            *ran = true;
            changed.notify_all();
        });
        return WaitUntil([&] { return *ran; }, limit);
    }

    bool WaitForCode(int code, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return WaitUntil([&] { return FindLocked(code) != nullptr; }, limit);
    }
    /// When `code` was first reported; Clock::time_point{} if never.
    Clock::time_point FirstTime(int code) {
        std::lock_guard lock(mutex);
        const Event* event = FindLocked(code);
        return event ? event->when : Clock::time_point{};
    }
    int Count(int code) {
        std::lock_guard lock(mutex);
        int count = 0;
        for (const Event& event : events) count += event.code == code;
        return count;
    }

    /// Posts BeginShutdown and waits for the loop to return.
    void Finish(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        thread.PostToSelf(ProxyKind::BeginShutdown);
        WaitForStop(limit);
    }
    /// Waits for the loop to return without asking it to.
    void WaitForStop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!WaitUntil([&] { return finished; }, limit)) {
            std::fprintf(stderr, "network loop did not stop in time\n");
            std::abort();
        }
        runner.join();
    }

    std::mutex mutex;
    std::condition_variable changed;

private:
    int OnEvent(void*, int code) {
        if (code == static_cast<int>(LoopEvent::ShutdownFinished)) thread.PostToSelf(ProxyKind::StopLoop);
        std::lock_guard lock(mutex);
        events.push_back(Event{code, Clock::now()});
        changed.notify_all();
        return 0;
    }
    const Event* FindLocked(int code) const {
        for (const Event& event : events)
            if (event.code == code) return &event;
        return nullptr;
    }

    NetworkThread& thread;
    ResultCodeMethodCallback<LoopRunner> observer;
    std::thread runner;
    bool finished = false;
    std::vector<Event> events;
    std::mutex postedMutex;
    /// Every callback Post made, kept until the runner goes: the loop may call one late.
    std::vector<std::unique_ptr<FunctionCallback>> posted;  // guarded by postedMutex
};
