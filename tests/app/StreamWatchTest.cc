// A stream's watch in the long-running mode, driven by a made-up clock: the figures that only
// make sense over a window, and what a break does to them.
#include <gtest/gtest.h>

#include "app/StreamWatch.h"
#include "common/TimeHelpers.h"

namespace {

timespec At(double seconds) { return FromMicroseconds(static_cast<uint64_t>(seconds * 1e6)); }

constexpr double kDownAfter = 3;
constexpr uint64_t kRetryMaxUs = 60'000'000;

}  // namespace

TEST(StreamWatchTest, FpsAndFrameIntervalsOverTheirWindows) {
    StreamWatch watch(kDownAfter, kRetryMaxUs, At(100));
    uint64_t frames = 0;
    // 25 frames a second for 20 s, with one gap of 0.5 s at 110 s.
    for (int i = 0; i < 500; ++i) {
        double t = 100 + i * 0.04;
        if (t >= 110) t += 0.46;
        watch.OnFrame(At(t));
        ++frames;
        if (i % 25 == 24) watch.Poll(At(t), frames * 5, frames, false);
    }
    // Over the last ten polls (109.96 s to 120.42 s, the gap inside): 250 frames in 10.46 s.
    EXPECT_NEAR(watch.Fps(), 250 / 10.46, 1e-6);
    EXPECT_NEAR(watch.FrameIntervalMaxSeconds(), 0.5, 1e-6);
    watch.ResetFrameInterval();
    EXPECT_LT(watch.FrameIntervalMaxSeconds(), 0);
    watch.OnFrame(At(121));
    EXPECT_NEAR(watch.FrameIntervalMaxSeconds(), 121 - (100 + 499 * 0.04 + 0.46), 1e-6);
    EXPECT_NEAR(watch.LastFrameAgeSeconds(At(122)), 1, 1e-6);
    EXPECT_NEAR(watch.SessionAgeSeconds(At(122)), 22, 1e-6);
    EXPECT_TRUE(watch.Tracker().Up());
}

TEST(StreamWatchTest, BreaksCountByCauseAndRestartTheSession) {
    StreamWatch watch(kDownAfter, kRetryMaxUs, At(0));
    EXPECT_LT(watch.SessionAgeSeconds(At(1)), 0);  // nothing played yet
    // Three sessions that each broke after 60 s of frames: a session time-out.
    double t = 0;
    for (int session = 0; session < 3; ++session) {
        watch.OnFrame(At(t + 1));
        watch.OnFrame(At(t + 61));
        EXPECT_FALSE(watch.TakeRepeatedBreakAge()) << session;
        watch.OnBreak(OutageCause::Closed, 0, At(t + 61), 1000, 100);
        t += 62;
    }
    const auto repeated = watch.TakeRepeatedBreakAge();
    ASSERT_TRUE(repeated);
    EXPECT_NEAR(*repeated, 60, 1e-6);
    EXPECT_FALSE(watch.TakeRepeatedBreakAge());  // told once
    EXPECT_EQ(watch.Reconnects()[static_cast<size_t>(OutageCause::Closed)], 3u);
    EXPECT_EQ(watch.ReconnectCount(), 3u);
    EXPECT_LT(watch.SessionAgeSeconds(At(t)), 0);
    // A failure before any frame of the new session adds no age.
    watch.OnBreak(OutageCause::Unreachable, 0, At(t), 1000, 100);
    EXPECT_EQ(watch.Breaks().Ages().size(), 3u);
}

TEST(StreamWatchTest, SilenceCauseCountsFromTheLastRestart) {
    struct Case {
        uint64_t packets, frames;
        OutageCause cause;
    };
    const Case cases[] = {
        {1000, 100, OutageCause::NoMedia},   // nothing since the restart
        {1500, 100, OutageCause::NoFrames},  // packets, no frame
        {1500, 130, OutageCause::Stalled},   // frames, then silence
    };
    for (const Case& c : cases) {
        StreamWatch watch(kDownAfter, kRetryMaxUs, At(0));
        watch.OnBreak(OutageCause::Closed, 0, At(5), 1000, 100);
        EXPECT_EQ(watch.SilenceCause(c.packets, c.frames, false), c.cause) << c.packets << " " << c.frames;
    }
}

TEST(StreamWatchTest, DownAndUpAreQueuedOnceEach) {
    StreamWatch watch(kDownAfter, kRetryMaxUs, At(0));
    watch.OnFrame(At(1));
    watch.OnBreak(OutageCause::Unreachable, 0, At(2), 10, 1);
    for (int s = 2; s <= 10; ++s) watch.Poll(At(s), 10, 1, false);
    watch.OnFrame(At(11));
    const std::vector<OutageEvent> events = watch.TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].down);
    EXPECT_EQ(events[0].cause, OutageCause::Unreachable);
    EXPECT_FALSE(events[1].down);
    EXPECT_NEAR(events[1].durationSeconds, 10, 1e-6);  // from the last frame to the next
    EXPECT_TRUE(watch.TakeEvents().empty());
}
