#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "eventloop/Timer.h"

/// The armed timers of one thread, earliest expiry first, and the pass that calls the due ones.
/// Pure logic: the caller passes the time. Of two timers armed for one instant, the one armed
/// later fires first.
class TimerList {
public:
    /// Reads the clock after a callback: a repeating timer's next period counts from there.
    using Clock = std::function<timespec()>;

    TimerList() = default;
    /// Disarms whatever is still armed: the timers may outlive the list.
    ~TimerList();
    TimerList(const TimerList&) = delete;
    TimerList& operator=(const TimerList&) = delete;

    /// Cancels the timer if armed, keeps delayUs as its interval, repeating and arg, and arms it
    /// to expire delayUs after now.
    void Arm(Timer& timer, const timespec& now, uint64_t delayUs, bool repeating, void* arg);
    /// Arms a one-shot expiry at an absolute time, keeping the timer's interval and arg.
    void ArmAt(Timer& timer, const timespec& expiry);
    /// Takes the timer off the list; cancelling an unarmed timer only clears its flags.
    void Cancel(Timer& timer);
    /// Disarms every timer.
    void Clear();

    /// The earliest expiry; nothing when no timer is armed.
    std::optional<timespec> NextDeadline() const;
    size_t Armed() const { return armed.size(); }

    /// Calls every timer due by now, earliest first. A timer cancelled or re-armed by an
    /// earlier callback of the same pass is skipped; one armed by a callback waits for the
    /// next pass, even when already due. After its callback a repeating timer is armed again
    /// for its interval from clock(), unless the callback cancelled or re-armed it. When a
    /// callback throws, its timer is re-armed as usual, the timers not yet called stay armed
    /// and the exception goes on to the caller.
    void FireDue(const timespec& now, const Clock& clock);

private:
    void Insert(Timer& timer);

    /// Sorted by expiry; a timer is here exactly when its `armed` flag is set.
    std::vector<Timer*> armed;
};
