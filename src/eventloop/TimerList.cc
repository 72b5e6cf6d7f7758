#include "eventloop/TimerList.h"

#include <algorithm>
#include <cstdint>

#include "common/TimeHelpers.h"
#include "eventloop/Callback.h"

TimerList::~TimerList() { Clear(); }

void TimerList::Arm(Timer& timer, const timespec& now, uint64_t delayUs, bool repeating, void* arg) {
    if (timer.armed) Cancel(timer);
    timer.intervalUs = delayUs;
    timer.repeating = repeating;
    timer.arg = arg;
    timer.expiry = AddMicroseconds(now, delayUs);
    timer.fired = false;
    timer.armed = true;
    ++timer.generation;
    Insert(timer);
}

void TimerList::ArmAt(Timer& timer, const timespec& expiry) {
    if (timer.armed) Cancel(timer);
    timer.repeating = false;
    timer.expiry = expiry;
    timer.fired = false;
    timer.armed = true;
    ++timer.generation;
    Insert(timer);
}

void TimerList::Insert(Timer& timer) {
    // Before the first equal or later expiry: of two timers for one instant, the one armed
    // later fires first.
    auto at = std::partition_point(armed.begin(), armed.end(),
                                   [&timer](const Timer* other) { return !NotLater(timer.expiry, other->expiry); });
    armed.insert(at, &timer);
}

void TimerList::Cancel(Timer& timer) {
    if (timer.armed) {
        // The list is sorted: look only among the timers due at the same instant.
        auto at = std::partition_point(armed.begin(), armed.end(),
                                       [&timer](const Timer* other) { return !NotLater(timer.expiry, other->expiry); });
        while (at != armed.end() && *at != &timer && NotLater((*at)->expiry, timer.expiry)) ++at;
        if (at == armed.end() || *at != &timer) at = std::find(armed.begin(), armed.end(), &timer);
        if (at != armed.end()) armed.erase(at);
    }
    timer.fired = false;
    timer.armed = false;
    ++timer.generation;
}

void TimerList::Clear() {
    for (Timer* timer : armed) {
        timer->armed = false;
        timer->fired = false;
    }
    armed.clear();
}

std::optional<timespec> TimerList::NextDeadline() const {
    if (armed.empty()) return std::nullopt;
    return armed.front()->expiry;
}

void TimerList::FireDue(const timespec& now, const Clock& clock) {
    size_t dueCount = 0;
    while (dueCount < armed.size() && NotLater(armed[dueCount]->expiry, now)) ++dueCount;
    if (dueCount == 0) return;

    struct Due {
        Timer* timer;
        uint64_t generation;
    };
    std::vector<Due> due;
    due.reserve(dueCount);
    for (size_t i = 0; i < dueCount; ++i) due.push_back(Due{armed[i], armed[i]->generation});
    armed.erase(armed.begin(), armed.begin() + static_cast<ptrdiff_t>(dueCount));

    for (size_t i = 0; i < due.size(); ++i) {
        Timer* timer = due[i].timer;
        // Cancelled or re-armed by an earlier callback of this pass.
        if (timer->generation != due[i].generation) continue;
        timer->fired = true;
        timer->armed = false;
        const uint64_t generation = ++timer->generation;
        auto rearm = [this, timer, generation, &clock] {
            // A callback that re-armed or cancelled its own timer has the last word.
            if (timer->repeating && timer->generation == generation)
                Arm(*timer, clock(), timer->intervalUs, true, timer->arg);
        };
        try {
            timer->callback->Call(timer->arg);
        } catch (...) {
            rearm();
            // The pass ends here; the timers not yet called stay due for the next one.
            for (size_t j = due.size(); j-- > i + 1;) {
                if (due[j].timer->generation == due[j].generation) Insert(*due[j].timer);
            }
            throw;
        }
        rearm();
    }
}
