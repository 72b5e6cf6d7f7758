#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ThresholdCheck.h"

namespace {

// 10 s with 250 frames (25.00 fps), 1000 packets of which 10 lost (0.99%), jitter 4 ms.
StreamStatistics Stream() {
    StreamStatistics s;
    s.start = {100, 0};
    s.stop = {110, 0};
    s.frames = 250;
    s.packets = 1000;
    s.lostPackets = 10;
    s.jitterMs = 4;
    return s;
}

TEST(ThresholdCheckTest, EachThresholdOnBothSidesOfTheFigure) {
    struct Case {
        const char* name;
        Thresholds thresholds;
        std::vector<std::string> missed;
    };
    const Case cases[] = {
        {"none set", {}, {}},
        {"loss below the limit", {1.0, {}, {}}, {}},
        {"loss above the limit", {0.5, {}, {}}, {"--max-loss 0.5 (0.99% lost)"}},
        {"no loss allowed", {0.0, {}, {}}, {"--max-loss 0 (0.99% lost)"}},
        {"frame rate met exactly", {{}, 25.0, {}}, {}},
        {"frame rate below", {{}, 25.5, {}}, {"--min-fps 25.5 (25.00 fps)"}},
        {"jitter at the limit", {{}, {}, 4.0}, {}},
        {"jitter above", {{}, {}, 3.5}, {"--max-jitter 3.5 (4.00 ms jitter)"}},
        {"all three missed, in order",
         {0.1, 30.0, 1.0},
         {"--max-loss 0.1 (0.99% lost)", "--min-fps 30 (25.00 fps)", "--max-jitter 1 (4.00 ms jitter)"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MissedThresholds(c.thresholds, Stream(), timespec{500, 0}), c.missed) << c.name;
    }
}

// The longest key-frame interval (the open one included) against --max-gop; a stream without a
// frame has no interval and misses only what its rates miss.
TEST(ThresholdCheckTest, MaxGop) {
    Thresholds gop;
    gop.maxGopSeconds = 4;
    EXPECT_TRUE(MissedThresholds(gop, Stream(), timespec{500, 0}, 4.0).empty());
    EXPECT_EQ(MissedThresholds(gop, Stream(), timespec{500, 0}, 8.04),
              (std::vector<std::string>{"--max-gop 4 (8.0 s between key frames)"}));
    EXPECT_TRUE(MissedThresholds(gop, Stream(), timespec{500, 0}, -1).empty());
}

TEST(ThresholdCheckTest, AStreamThatNeverStartedMissesOnlyTheFrameRate) {
    StreamStatistics silent;
    silent.start = {100, 0};
    const Thresholds all{0.0, 1.0, 0.0};
    EXPECT_EQ(MissedThresholds(all, silent, timespec{105, 0}), (std::vector<std::string>{"--min-fps 1 (0.00 fps)"}));
}

}  // namespace
