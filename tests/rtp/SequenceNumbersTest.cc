/*
 * Tests the arithmetic on 16-bit RTP sequence numbers and the tracker built on it, which
 * classifies each arriving number against the ones before. The static helpers are checked with
 * single values around the wrap. The tracker is driven by a table of arrival sequences: each case
 * feeds one fresh object step by step, so an expected result depends on the steps above it. A gap
 * is compared only where it has a meaning, for forward and late arrivals.
 */
#include "rtp/SequenceNumbers.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Arrival = SequenceNumbers::Arrival;

TEST(SequenceNumbersTest, SerialArithmeticWrapsAt65535) {
    // The difference is taken modulo 65536 and read as signed: 0 - 65535 is -65535, which is 1.
    EXPECT_EQ(SequenceNumbers::Diff(0, 65535), 1);
    EXPECT_EQ(SequenceNumbers::Diff(65535, 0), -1);
    // 3 - 65000 is 539 modulo 65536, less than half the range, so 3 is the newer one although it
    // is the smaller number.
    EXPECT_TRUE(SequenceNumbers::IsNewer(3, 65000));
    EXPECT_FALSE(SequenceNumbers::IsNewer(65000, 3));
    EXPECT_TRUE(SequenceNumbers::Follows(0, 65535));
    EXPECT_FALSE(SequenceNumbers::Follows(1, 65535));
    EXPECT_EQ(SequenceNumbers::Next(65535), 0);
    EXPECT_EQ(SequenceNumbers::Gap(11, 10), 0u);
    EXPECT_EQ(SequenceNumbers::Gap(13, 10), 2u);
    EXPECT_EQ(SequenceNumbers::Gap(0, 65535), 0u);
    // Counts the numbers strictly between the two: from 65534 to 1 is a distance of 3, which
    // leaves 65535 and 0 missing.
    EXPECT_EQ(SequenceNumbers::Gap(1, 65534), 2u);
    // 200 - 500 is 65236 modulo 65536, less one for the arrival itself.
    EXPECT_EQ(SequenceNumbers::Gap(200, 500), 65235u);  // a step back counts as a wrap-around
}

struct Step {
    uint16_t sequence;
    Arrival arrival;
    // For a forward arrival the count of numbers skipped; for a late one 1 if it makes good a
    // counted loss, otherwise 0. In steps of another kind the value is not checked.
    uint32_t gap;
};

struct AcceptCase {
    const char* name;
    std::vector<Step> steps;
};

class SequenceNumbersAcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(SequenceNumbersAcceptTest, ClassifiesEachArrival) {
    SequenceNumbers numbers;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(step.sequence);
        auto result = numbers.Accept(step.sequence);
        // Compared by name so that a failure prints words instead of enum values.
        EXPECT_STREQ(SequenceNumbers::Name(result.arrival), SequenceNumbers::Name(step.arrival));
        if (result.arrival == Arrival::Forward || result.arrival == Arrival::Late) {
            EXPECT_EQ(result.gap, step.gap);
        }
    }
}

// The cases pin the limits on both sides. After 200, number 100 is 100 behind and late, while 99
// is a stray. After 10, number 3009 is 2999 ahead and counts 2998 lost, while 3010, 3000 ahead, is
// a stray. A stray leaves the position alone, so 201 still follows 200 without a gap. Only when
// the next arrival directly follows the stray does the stream restart there; the stray then counts
// as received, so 40000 is a duplicate, and 39999, from before the new start, is late without a
// loss.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceNumbersAcceptTest,
    testing::Values(AcceptCase{"InOrderAcrossWrap",
                               {{65534, Arrival::First, 0}, {65535, Arrival::Forward, 0}, {0, Arrival::Forward, 0}}},
                    AcceptCase{"LateFillsGapOnce",
                               {{10, Arrival::First, 0},
                                {13, Arrival::Forward, 2},
                                {11, Arrival::Late, 1},
                                {11, Arrival::Duplicate, 0},
                                {12, Arrival::Late, 1}}},
                    AcceptCase{"LateAcrossWrap",
                               {{65535, Arrival::First, 0}, {1, Arrival::Forward, 1}, {0, Arrival::Late, 1}}},
                    AcceptCase{"RepeatOfNewest", {{10, Arrival::First, 0}, {10, Arrival::Duplicate, 0}}},
                    // Swapped with the first packet: reordered, but no loss was ever counted for it.
                    AcceptCase{"BeforeTheFirstIsLateWithoutLoss",
                               {{10, Arrival::First, 0}, {9, Arrival::Late, 0}, {9, Arrival::Duplicate, 0}}},
                    AcceptCase{"HundredBehindIsLate",
                               {{0, Arrival::First, 0}, {200, Arrival::Forward, 199}, {100, Arrival::Late, 1}}},
                    // One packet far behind once counted 65434 lost; now it is a stray and the stream goes on.
                    AcceptCase{"MoreThanHundredBehindIsAStray",
                               {{0, Arrival::First, 0},
                                {200, Arrival::Forward, 199},
                                {99, Arrival::Stray, 0},
                                {201, Arrival::Forward, 0}}},
                    AcceptCase{"JumpWithinTheDropoutLimitIsLoss",
                               {{10, Arrival::First, 0}, {3009, Arrival::Forward, 2998}, {2960, Arrival::Late, 1}}},
                    AcceptCase{"JumpAtTheDropoutLimitIsAStray",
                               {{10, Arrival::First, 0}, {3010, Arrival::Stray, 0}, {11, Arrival::Forward, 0}}},
                    AcceptCase{"TwoInOrderAfterAJumpRestart",
                               {{10, Arrival::First, 0},
                                {40000, Arrival::Stray, 0},
                                {40001, Arrival::Restart, 0},
                                {40003, Arrival::Forward, 1},
                                {40002, Arrival::Late, 1},
                                {40000, Arrival::Duplicate, 0},
                                {39999, Arrival::Late, 0}}},
                    AcceptCase{"StepBackThenOnRestarts",
                               {{500, Arrival::First, 0}, {200, Arrival::Stray, 0}, {201, Arrival::Restart, 0}}},
                    // The stream's own next packet between them: the far two are strays, not a sequence.
                    AcceptCase{"InOrderPacketEndsTheProbe",
                               {{10, Arrival::First, 0},
                                {40000, Arrival::Stray, 0},
                                {11, Arrival::Forward, 0},
                                {40001, Arrival::Stray, 0},
                                {12, Arrival::Forward, 0}}},
                    AcceptCase{"RestartAcrossWrap",
                               {{30000, Arrival::First, 0},
                                {65535, Arrival::Stray, 0},
                                {0, Arrival::Restart, 0},
                                {1, Arrival::Forward, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceNumbersTest, ResetStartsAfresh) {
    SequenceNumbers numbers;
    numbers.Accept(10);
    numbers.Reset();
    // Without the reset, 4000 would be 3990 ahead of 10 and come back as a stray.
    EXPECT_EQ(numbers.Accept(4000).arrival, Arrival::First);
}

}  // namespace
