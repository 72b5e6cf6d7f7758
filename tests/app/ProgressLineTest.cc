#include "app/ProgressLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

timespec At(int64_t ms) { return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1000000)}; }

struct FormatCase {
    ProgressCounts counts;
    double fps;
    int64_t elapsed;
    int64_t run;
    const char* expected;
};

class ProgressFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ProgressFormat, ReadsAsOneLine) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(FormatProgress(c.counts, c.fps, c.elapsed, c.run), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProgressFormat,
    ::testing::Values(
        FormatCase{{9, 10, 0, 12, 1}, 243.4, 42, 60, "playing 9/10  243 fps  lost 12  restarts 1  0:42/1:00"},
        // Without -E there is no end to show.
        FormatCase{{1, 1, 0, 0, 0}, 25.0, 5, 0, "playing 1/1  25 fps  lost 0  restarts 0  0:05"},
        FormatCase{{0, 3, 0, 0, 7}, 0.0, 0, 10, "playing 0/3  0 fps  lost 0  restarts 7  0:00/0:10"},
        // An hour and beyond gets an hour field, minutes and seconds two digits each.
        FormatCase{{2, 2, 0, 4000000000ull, 0},
                   49.6,
                   3723,
                   7200,
                   "playing 2/2  50 fps  lost 4000000000  restarts 0  1:02:03/2:00:00"},
        FormatCase{{1, 1, 0, 0, 0}, -3.0, -1, 0, "playing 1/1  0 fps  lost 0  restarts 0  0:00"},
        // Winding down after -E: the time stops at the end.
        FormatCase{{0, 1, 0, 0, 0}, 0.0, 61, 60, "playing 0/1  0 fps  lost 0  restarts 0  1:00/1:00"}));

TEST(ProgressLine, NeverDueWhenStandardErrorIsNoTerminal) {
    ProgressLine line(false, At(0), 60);
    for (int64_t ms = 1000; ms <= 10000; ms += 1000) EXPECT_FALSE(line.Update(At(ms), {1, 1, 25, 0, 0}));
}

TEST(ProgressLine, DueAboutOnceASecondWithTheRateSinceTheLastLine) {
    ProgressLine line(true, At(0), 0);
    // Too soon after the start: nothing.
    EXPECT_FALSE(line.Update(At(500), {1, 1, 12, 0, 0}));
    // 50 frames in the first 2 s: 25 fps.
    EXPECT_EQ(line.Update(At(2000), {1, 1, 50, 0, 0}), "playing 1/1  25 fps  lost 0  restarts 0  0:02");
    // A timer that fires early does not redraw or reset the rate's base.
    EXPECT_FALSE(line.Update(At(2850), {1, 1, 70, 0, 0}));
    // 100 frames in the next 1 s (not over the whole run).
    EXPECT_EQ(line.Update(At(3000), {1, 1, 150, 0, 0}), "playing 1/1  100 fps  lost 0  restarts 0  0:03");
}

TEST(ProgressLine, RateNeverNegativeWhenTheFrameSumShrinks) {
    ProgressLine line(true, At(0), 0);
    ASSERT_TRUE(line.Update(At(1000), {2, 2, 100, 0, 0}));
    EXPECT_EQ(line.Update(At(2000), {1, 1, 40, 0, 0}), "playing 1/1  0 fps  lost 0  restarts 0  0:02");
    EXPECT_EQ(line.Update(At(3000), {1, 1, 65, 0, 0}), "playing 1/1  25 fps  lost 0  restarts 0  0:03");
}

}  // namespace
