/*
 * Feeds break ages to BreakAges one by one and asks after each whether an age has now come up
 * often enough to be told as a repeat. A table row pairs the ages with the answer expected after
 * each break, and the loop asks twice per break, since a repeat is told once. The second test
 * checks which ages are kept and that the count goes on beyond them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "monitor/BreakAges.h"

namespace {

struct RepeatCase {
    const char* name;
    std::vector<double> ages;
    /// The repeat told after each age; nothing where none is.
    std::vector<std::optional<double>> told;
};

std::vector<double> Repeated(double age, size_t times) { return std::vector<double>(times, age); }

std::vector<double> Joined(std::vector<std::vector<double>> parts) {
    std::vector<double> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An answer list of count entries, empty except at the zero-based indexes in tells; each index
// must be below count, as nothing here checks it. TellsAt(4, {{2, 60.0}}) expects 60 s after the
// third break and nothing after the other three.
std::vector<std::optional<double>> TellsAt(size_t count, std::vector<std::pair<size_t, double>> tells) {
    std::vector<std::optional<double>> told(count);
    for (const auto& [index, age] : tells) told[index] = age;
    return told;
}

TEST(BreakAgesTest, TellsEachRepeatedAgeOnce) {
    const RepeatCase cases[] = {
        {"three at 60 s within 2 %, a fourth", {58.8, 61.2, 60.0, 59.5}, TellsAt(4, {{2, 60.0}})},
        {"the same three in another order", {60.0, 61.2, 58.8}, TellsAt(3, {{2, 60.0}})},
        {"spread 5 % either side of the middle, middle last", {57.0, 63.0, 60.0}, TellsAt(3, {{2, 60.0}})},
        {"spread 5 % either side of the middle, middle first", {60.0, 57.0, 63.0}, TellsAt(3, {{2, 60.0}})},
        {"two breaks at an age are no repeat", {120.0, 120.0, 30.0, 7.0}, TellsAt(4, {})},
        {"scattered", {3.0, 10.0, 20.0, 30.0, 45.0, 60.0, 90.0, 120.0, 200.0, 600.0, 3600.0}, TellsAt(11, {})},
        {"6 % apart", {100.0, 106.0, 94.0, 112.4, 88.4}, TellsAt(5, {})},
        {"two time-outs, each told once",
         {60.0, 3600.0, 60.0, 3600.0, 60.0, 3600.0, 60.0, 3600.0},
         TellsAt(8, {{4, 60.0}, {5, 3600.0}})},
        {"a cluster under 1 s is no time-out", Repeated(0.5, 10), TellsAt(10, {})},
        {"ages under 1 s do not join a cluster at 1 s", {0.98, 1.0, 0.99, 1.02, 0.97}, TellsAt(5, {})},
        // 60 s twice, then so many quick refusals that the first 60 s is no longer kept.
        {"only kept ages count", Joined({Repeated(60.0, 2), Repeated(0.5, 62), {60.0}}), TellsAt(65, {})},
        {"the oldest kept age still counts", Joined({Repeated(60.0, 2), Repeated(0.5, 61), {60.0}}),
         TellsAt(64, {{63, 60.0}})},
    };
    for (const RepeatCase& c : cases) {
        ASSERT_EQ(c.ages.size(), c.told.size()) << c.name;
        BreakAges breaks;
        for (size_t i = 0; i < c.ages.size(); ++i) {
            breaks.Add(c.ages[i]);
            std::optional<double> repeat = breaks.NewRepeat();
            // An ASSERT, not an EXPECT: the comparison below dereferences told[i], which holds a
            // value only if both sides agree here.
            ASSERT_EQ(repeat.has_value(), c.told[i].has_value()) << c.name << ", break " << i + 1;
            if (repeat) {
                EXPECT_NEAR(*repeat, *c.told[i], 1e-9) << c.name << ", break " << i + 1;
            }
            // Asked again before the next break: told already.
            EXPECT_FALSE(breaks.NewRepeat()) << c.name << ", break " << i + 1;
        }
    }
}

TEST(BreakAgesTest, KeepsTheLatestSixtyFourAndCountsAll) {
    BreakAges breaks;
    std::vector<double> expected;
    for (int i = 1; i <= 100; ++i) {
        const double age = i * 10.0;
        breaks.Add(age);
        // With 64 of 100 ages kept, the first 36 fall out, so expected runs from 370 to 1000,
        // oldest first.
        if (i > 36) expected.push_back(age);
    }
    EXPECT_EQ(breaks.Ages(), expected);
    EXPECT_EQ(breaks.Count(), 100u);
}

}  // namespace
