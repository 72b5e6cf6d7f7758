/*
 * Runs scripted steps against a TimerList on a simulated clock and compares the calls made, the
 * timers left armed and the next deadline with what each case expects. A case holds steps plus
 * reactions, which a timer's callback carries out while a pass is under way. Script applies the
 * steps in order; its callbacks log each call and may run further steps on the same list, so
 * arming and cancelling inside a pass go through the same code as outside it. Time reaches the
 * list only through arguments, so nothing here sleeps and the expected times are exact.
 */
#include "eventloop/TimerList.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/TimeHelpers.h"
#include "support/FunctionCallback.h"

namespace {

// Times are microseconds after a base just short of a whole second, so that expiries carry
// into the seconds.
constexpr timespec kBase{100, 999'990'000};

// At(9) is 100 s and 999'999'000 ns, At(10) is 101 s and 0 ns: the carry falls between those two.
timespec At(uint64_t us) { return AddMicroseconds(kBase, us); }

// Inverse of At for times from the base onwards: 101 s and 0 ns differs from the base by 0 s and
// 10'000 ns, which gives 10. The division drops anything below a microsecond, and the unsigned
// casts leave no room for a time before the base.
uint64_t UsAfterBase(const timespec& t) {
    const TimespecDiff diff = DiffTimespec(kBase, t);
    return uint64_t(diff.seconds) * 1'000'000 + uint64_t(diff.nanoseconds) / 1000;
}

/// One thing the owner of the timers does: arm, cancel, or let the loop run at a later time.
struct Step {
    enum Kind { Arm, ArmAt, Cancel, Advance };
    Kind kind;
    // Stays 0 for Advance, which concerns no single timer.
    char timer = 0;
    uint64_t us = 0;  // Arm: the delay; ArmAt: the expiry; Advance: the time the loop runs at
    // Read for Arm alone; ArmAt hands the list no such flag.
    bool repeating = false;
};

// The delay counts from the simulated clock when the step runs, not from when the case is written
// down: Arm('a', 50) run by a callback at 10 us is due at 60.
Step Arm(char timer, uint64_t delayUs) { return {Step::Arm, timer, delayUs, false}; }
Step Repeat(char timer, uint64_t delayUs) { return {Step::Arm, timer, delayUs, true}; }
// The expiry is absolute, counted from the base whatever the clock shows by then.
Step ArmAt(char timer, uint64_t atUs) { return {Step::ArmAt, timer, atUs, false}; }
Step Cancel(char timer) { return {Step::Cancel, timer}; }
Step Advance(uint64_t toUs) { return {Step::Advance, 0, toUs}; }

/// What a timer's callback does on its nth call (0: on every call).
struct Reaction {
    char timer;
    int call;
    std::optional<Step> step;  // arm or cancel, at the time the callback runs
    // Because the step comes first, a timer armed by it counts from the start of the callback,
    // while a repeating timer's next period counts from the end.
    uint64_t busyUs = 0;       // the callback takes this long, after its step
    // Thrown last, so the step and the busy time have already taken effect.
    bool throws = false;
};

struct TimerCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<Reaction> reactions;
    /// "a@10": timer a was called at 10 us; "a@10!": and its callback threw.
    std::vector<std::string> calls;
    // In alphabetical order rather than by deadline, because ArmedNames walks a map.
    std::string armedAfter;  // the timers armed at the end, by name
    // Microseconds after the base; empty when no timer is left armed.
    std::optional<uint64_t> nextAfter;
};

// googletest finds this by argument-dependent lookup and prints the case name on a failure instead
// of the raw bytes of the struct.
void PrintTo(const TimerCase& c, std::ostream* out) { *out << c.name; }

/// Timers 'a' to 'd' on one list, a clock the callbacks move on, and what was called when.
class Script {
public:
    // The callbacks capture `this` and the timers hold addresses of map elements, so a Script must
    // stay where it was built. std::map keeps those addresses valid when further elements are
    // added.
    explicit Script(const std::vector<Reaction>& reactions) : reactions(reactions) {
        for (char name = 'a'; name <= 'd'; ++name) {
            callbacks.try_emplace(name, [this, name](void* arg, int) { return Called(name, arg); });
            timers[name].callback = &callbacks.at(name);
            // ArmAt passes no argument, so a timer armed that way alone still needs this one for
            // the check in Called.
            timers[name].arg = &timers[name];
        }
    }

    // Carries out one step, called by the test for the steps of the case and by Called for those
    // of a reaction. The second use is re-entrant: it changes the list while FireDue is still on
    // the stack.
    void Run(const Step& step) {
        // For Advance this looks up name 0 and adds an idle entry to the map; it is never armed,
        // so neither the count below nor ArmedNames notices it.
        Timer& timer = timers[step.timer];
        switch (step.kind) {
        case Step::Arm: list.Arm(timer, At(clockUs), step.us, step.repeating, &timer); break;
        case Step::ArmAt: list.ArmAt(timer, At(step.us)); break;
        case Step::Cancel: list.Cancel(timer); break;
        case Step::Advance:
            // A busy callback may already have moved the clock past the step's time, and it must
            // not run backwards: after a callback that ended at 13, advancing to 12 leaves it at
            // 13.
            clockUs = std::max(clockUs, step.us);
            // As the loop does: a pass cut short by a throw is followed by another.
            for (int pass = 0; pass < 10; ++pass) {
                try {
                    // The first argument fixes the time of the pass; the function lets the list
                    // read the clock again after a callback has moved it. With a period of 10, a
                    // call at 10 that takes 3 is followed by one at 23, not 20.
                    list.FireDue(At(clockUs), [this] { return At(clockUs); });
                    break;
                } catch (const std::runtime_error&) {
                    // Called logs the call before it throws, so the last entry is the one that
                    // failed. The loop then starts another pass for the timers still due, and its
                    // limit keeps a timer that is due again after every throw from hanging the
                    // test.
                    calls.back() += "!";
                }
            }
            break;
        }
        // Steps run by a callback are arms and cancels and return here, so the flags are compared
        // with the list only once the passes are over.
        if (step.kind != Step::Advance) return;
        size_t armed = 0;
        for (const auto& [name, t] : timers) armed += t.armed ? 1 : 0;
        EXPECT_EQ(list.Armed(), armed) << "a timer is listed exactly when it is armed";
    }

    std::string ArmedNames() const {
        std::string names;
        for (const auto& [name, t] : timers) {
            if (t.armed) names += name;
        }
        return names;
    }

    // The timers outlive the list: its destructor disarms the ones still on it.
    std::map<char, Timer> timers;
    TimerList list;
    std::vector<std::string> calls;

private:
    // Body of all four callbacks: checks the timer's state, logs the call, then carries out the
    // matching reactions.
    int Called(char name, void* arg) {
        Timer& timer = timers[name];
        // What a callback sees of its own timer.
        EXPECT_TRUE(timer.fired) << name;
        // This holds for a repeating timer too: it is re-armed only after its callback, which is
        // why a callback can cancel it or arm it differently.
        EXPECT_FALSE(timer.armed) << name;
        EXPECT_EQ(arg, &timer) << name << " lost its argument";
        calls.push_back(std::string(1, name) + "@" + std::to_string(clockUs));
        // A new entry starts at 0, so the first call is number 1 and 0 stays free to mean every
        // call.
        const int call = ++callCounts[name];
        for (const Reaction& reaction : reactions) {
            if (reaction.timer != name || (reaction.call != 0 && reaction.call != call)) continue;
            // May arm or cancel this very timer or another one due in the same pass.
            if (reaction.step) Run(*reaction.step);
            clockUs += reaction.busyUs;
            if (reaction.throws) throw std::runtime_error("callback failed");
        }
        return 0;
    }

    std::vector<Reaction> reactions;
    // Destroyed before the list, as members go in reverse order, so the list's destructor must not
    // use the callbacks of timers still on it.
    std::map<char, FunctionCallback> callbacks;
    std::map<char, int> callCounts;
    // Moved on by Advance and by busy callbacks; arming and firing both read it, so they agree on
    // the time.
    uint64_t clockUs = 0;
};

class TimerListTest : public testing::TestWithParam<TimerCase> {};

// Checks the end state as well as the calls: a timer wrongly left armed, or re-armed for the wrong
// time, shows up even if no later step would have fired it.
TEST_P(TimerListTest, CallsTheDueTimersInOrder) {
    const TimerCase& c = GetParam();
    Script script(c.reactions);
    for (const Step& step : c.steps) script.Run(step);
    EXPECT_EQ(script.calls, c.calls);
    EXPECT_EQ(script.ArmedNames(), c.armedAfter);
    const std::optional<timespec> next = script.list.NextDeadline();
    // Converts only when there is a deadline, so an empty list compares equal to an expected
    // nullopt.
    EXPECT_EQ(next ? std::optional<uint64_t>(UsAfterBase(*next)) : std::nullopt, c.nextAfter);
}

// Each case's name becomes part of a test name, so it must be unique and made of letters, digits
// or underscores. Many cases advance to just before an expiry and then onto it, to pin the exact
// microsecond. In ReArmedTimerIsListedOnceBehindItsNewPlace, arming a, b and a again for 10 puts a
// in front of b, and the advance to 20 shows that its old place is gone. In
// ThrowKeepsEqualDeadlinesInOrder, c, b, a are armed in that order, a fires first and throws, and
// b still precedes c in the next pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerListTest,
    testing::Values(TimerCase{"ExpiryOrderNotArmingOrder",
                              {Arm('a', 90), Arm('b', 30), Arm('c', 60), Arm('d', 45), Cancel('d'), Advance(29),
                               Advance(30), Advance(59), Advance(60), Advance(100)},
                              {},
                              {"b@30", "c@60", "a@100"},
                              "",
                              std::nullopt},
                    TimerCase{"DueAtItsExpiryNotBefore", {Arm('a', 10), Advance(9)}, {}, {}, "a", 10},
                    TimerCase{"LateLoopCallsEachOnceEarliestFirst",
                              {Arm('b', 20), Arm('a', 10), Advance(50), Advance(60)},
                              {},
                              {"a@50", "b@50"},
                              "",
                              std::nullopt},
                    TimerCase{"AcrossWholeSeconds",
                              {Arm('a', 1'500'000), Arm('b', 999'999), Arm('c', 10), Advance(999'998), Advance(999'999),
                               Advance(1'499'999)},
                              {},
                              {"c@999998", "b@999999"},
                              "a",
                              1'500'000},
                    // Of two timers for one instant, the one armed later fires first.
                    TimerCase{"EqualDeadlinesArmedLaterFirst",
                              {Arm('a', 10), Arm('b', 10), ArmAt('c', 10), Advance(10)},
                              {},
                              {"c@10", "b@10", "a@10"},
                              "",
                              std::nullopt},
                    TimerCase{"ReArmedTimerIsListedOnceBehindItsNewPlace",
                              {Arm('a', 10), Arm('b', 10), Arm('a', 10), Advance(10), Advance(20)},
                              {},
                              {"a@10", "b@10"},
                              "",
                              std::nullopt},
                    TimerCase{"CancelOneOfEqualDeadlines",
                              {Arm('a', 10), Arm('b', 10), Arm('c', 10), Cancel('b'), Advance(10)},
                              {},
                              {"c@10", "a@10"},
                              "",
                              std::nullopt},
                    TimerCase{"CancelUnarmedIsHarmless",
                              {Cancel('a'), Arm('b', 5), Cancel('a'), Advance(10)},
                              {},
                              {"b@10"},
                              "",
                              std::nullopt},
                    TimerCase{"ArmAtMakesItOneShot",
                              {Repeat('a', 10), ArmAt('a', 25), Advance(10), Advance(25), Advance(100)},
                              {},
                              {"a@25"},
                              "",
                              std::nullopt},
                    // A late pass calls a repeating timer once, and its next period counts from then.
                    TimerCase{"RepeatingDoesNotCatchUp",
                              {Repeat('a', 10), Advance(10), Advance(19), Advance(20), Advance(45)},
                              {},
                              {"a@10", "a@20", "a@45"},
                              "a",
                              55},
                    TimerCase{"RepeatingPeriodCountsFromTheEndOfItsCallback",
                              {Repeat('a', 10), Advance(10), Advance(22), Advance(23)},
                              {{'a', 0, std::nullopt, 3}},
                              {"a@10", "a@23"},
                              "a",
                              36},
                    TimerCase{"RepeatingCancelsItself",
                              {Repeat('a', 10), Advance(10), Advance(20), Advance(30), Advance(40)},
                              {{'a', 2, Cancel('a')}},
                              {"a@10", "a@20"},
                              "",
                              std::nullopt},
                    TimerCase{"RepeatingReArmsItselfOneShot",
                              {Repeat('a', 10), Advance(10), Advance(20), Advance(59), Advance(60), Advance(200)},
                              {{'a', 1, Arm('a', 50)}},
                              {"a@10", "a@60"},
                              "",
                              std::nullopt},
                    TimerCase{"OneShotReArmsItself",
                              {Arm('a', 10), Advance(10), Advance(15)},
                              {{'a', 1, Arm('a', 5)}},
                              {"a@10", "a@15"},
                              "",
                              std::nullopt},
                    // Due in the same pass: what the earlier callback does to the later timer holds.
                    TimerCase{"CancelledByAnEarlierCallbackOfThePass",
                              {Arm('a', 5), Arm('b', 6), Advance(10)},
                              {{'a', 1, Cancel('b')}},
                              {"a@10"},
                              "",
                              std::nullopt},
                    TimerCase{"ReArmedByAnEarlierCallbackOfThePass",
                              {Arm('a', 5), Arm('b', 6), Advance(10), Advance(19), Advance(20)},
                              {{'a', 1, Arm('b', 10)}},
                              {"a@10", "b@20"},
                              "",
                              std::nullopt},
                    // Armed from a callback and due at once: called by the next pass, not this one.
                    TimerCase{"ArmedByACallbackWaitsForTheNextPass",
                              {Arm('a', 10), Advance(10), Advance(11)},
                              {{'a', 1, Arm('b', 0)}},
                              {"a@10", "b@11"},
                              "",
                              std::nullopt},
                    TimerCase{"ThrowLeavesTheRestForTheNextPass",
                              {Arm('a', 5), Arm('b', 6), Arm('c', 7), Advance(10)},
                              {{'a', 1, std::nullopt, 0, true}},
                              {"a@10!", "b@10", "c@10"},
                              "",
                              std::nullopt},
                    TimerCase{"ThrowKeepsEqualDeadlinesInOrder",
                              {Arm('c', 10), Arm('b', 10), Arm('a', 10), Advance(10)},
                              {{'a', 1, std::nullopt, 0, true}},
                              {"a@10!", "b@10", "c@10"},
                              "",
                              std::nullopt},
                    TimerCase{"ThrowAfterCancellingALaterOne",
                              {Arm('a', 5), Arm('b', 6), Arm('c', 7), Advance(10)},
                              {{'a', 1, Cancel('c'), 0, true}},
                              {"a@10!", "b@10"},
                              "",
                              std::nullopt},
                    TimerCase{"ThrowingRepeatingTimerKeepsRepeating",
                              {Repeat('a', 10), Advance(10), Advance(20)},
                              {{'a', 0, std::nullopt, 0, true}},
                              {"a@10!", "a@20!"},
                              "a",
                              30}),
    [](const testing::TestParamInfo<TimerCase>& info) { return info.param.name; });

// The timers are declared outside the list's scope so that their flags can be read after it is
// gone. One is repeating and one is one-shot, so both ways of arming are covered.
TEST(TimerListLifetimeTest, DestroyingTheListDisarmsItsTimers) {
    // No pass is run here, so a call could come only from arming or from the destructor, and the
    // exception would expose it.
    FunctionCallback never([](void*, int) -> int { throw std::logic_error("not due"); });
    Timer first, second;
    first.callback = second.callback = &never;
    {
        TimerList list;
        list.Arm(first, At(0), 10, true, nullptr);
        list.ArmAt(second, At(20));
        EXPECT_TRUE(first.armed);
        EXPECT_TRUE(second.armed);
        EXPECT_EQ(list.Armed(), 2u);
    }
    EXPECT_FALSE(first.armed);
    EXPECT_FALSE(second.armed);
}

}  // namespace
