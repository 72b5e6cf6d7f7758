/*
 * Checks the delays RetryBackoff gives for successive failures: a base that doubles up to a cap,
 * scaled by a jitter factor. The caller passes the random number in, so the expected delays are
 * exact to the microsecond. Each NextDelayUs call counts a failure and moves the base on, which is
 * why a sequence starts with a new object or a Reset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "monitor/RetryBackoff.h"

namespace {

// The largest double below 1, the top of a random range that excludes 1 itself.
const double kJustBelowOne = std::nextafter(1.0, 0.0);

struct SequenceCase {
    double random;
    // Element i is the delay for failure i + 1.
    std::vector<uint64_t> delaysUs;
};

TEST(RetryBackoffTest, DoublesFromOneSecondToTheCapWithinTheJitter) {
    // 1, 2, 4, 8, 16, 32 s and then 60 s for good, scaled by 0.9 and by just under 1.1.
    const SequenceCase cases[] = {
        {0.0, {900'000, 1'800'000, 3'600'000, 7'200'000, 14'400'000, 28'800'000, 54'000'000, 54'000'000, 54'000'000}},
        {0.5, {1'000'000, 2'000'000, 4'000'000, 8'000'000, 16'000'000, 32'000'000, 60'000'000, 60'000'000}},
        {kJustBelowOne, {1'099'999, 2'199'998, 4'399'996, 8'799'992, 17'599'984, 35'199'968, 65'999'940, 65'999'940}},
    };
    // A random number of 0.5 gives a factor of exactly 1. In the last row each delay is the base
    // in seconds times 1,099,999, for example 60 * 1,099,999 = 65,999,940.
    for (const SequenceCase& c : cases) {
        RetryBackoff backoff;
        for (size_t i = 0; i < c.delaysUs.size(); ++i) {
            EXPECT_EQ(backoff.NextDelayUs(c.random), c.delaysUs[i]) << "random " << c.random << ", failure " << i + 1;
            EXPECT_EQ(backoff.Failures(), i + 1);
        }
    }
}

// Values beyond either end count as that end, and NaN, which has no nearer end, as the lower one.
TEST(RetryBackoffTest, RandomOutsideItsRangeStaysWithinTheBounds) {
    const std::pair<double, uint64_t> cases[] = {
        {-0.5, 900'000},
        {1.0, 1'099'999},
        {7.0, 1'099'999},
        {std::numeric_limits<double>::quiet_NaN(), 900'000},
        {std::numeric_limits<double>::infinity(), 1'099'999},
        {-std::numeric_limits<double>::infinity(), 900'000},
    };
    for (const auto& [random, firstUs] : cases) {
        RetryBackoff backoff;
        EXPECT_EQ(backoff.NextDelayUs(random), firstUs) << "random " << random;
    }
}

TEST(RetryBackoffTest, StaysAtTheCapOverManyFailures) {
    RetryBackoff backoff;
    for (int i = 0; i < 200; ++i) {
        // 37 and 100 share no factor, so 200 rounds go through 0.00 to 0.99 twice in scattered
        // order.
        const uint64_t delay = backoff.NextDelayUs((i * 37 % 100) / 100.0);
        EXPECT_GE(delay, 900'000u) << "failure " << i + 1;
        EXPECT_LT(delay, 66'000'000u) << "failure " << i + 1;
    }
    // A doubling past the cap would have overflowed to a short (or zero) base long before.
    EXPECT_EQ(backoff.NextDelayUs(0.5), 60'000'000u);
    EXPECT_EQ(backoff.Failures(), 201u);
}

TEST(RetryBackoffTest, ResetStartsAgainAtOneSecond) {
    RetryBackoff backoff;
    // Five calls bring the next base to 32 s, so a Reset that cleared only the count would show in
    // the delays below.
    for (int i = 0; i < 5; ++i) backoff.NextDelayUs(0.5);
    backoff.Reset();
    EXPECT_EQ(backoff.Failures(), 0u);
    EXPECT_EQ(backoff.NextDelayUs(0.5), 1'000'000u);
    EXPECT_EQ(backoff.NextDelayUs(0.5), 2'000'000u);
}

}  // namespace
