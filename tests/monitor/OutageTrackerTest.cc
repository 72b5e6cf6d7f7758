#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <optional>

#include "common/TimeHelpers.h"
#include "monitor/OutageTracker.h"

namespace {

// Far from zero, so that a time stamp mistaken for "not set" or a start taken as 0 shows.
constexpr uint64_t kBaseUs = 5'000'000'000;

timespec At(double seconds) { return FromMicroseconds(kBaseUs + uint64_t(std::llround(seconds * 1e6))); }
double SecondsOf(const timespec& t) { return (double(ToMicroseconds(t)) - double(kBaseUs)) / 1e6; }

enum class Step { Frame, Failure, Poll };

struct Expected {
    bool down;
    double since;
    double duration;
    OutageCause cause;
    long status;
};

/// One call on the tracker, what it should return and the state after it.
struct Row {
    double t;
    Step step;
    OutageCause cause;  // of the failure, or the silence a poll passes
    long status;
    std::optional<Expected> event;
    bool up;
    bool down;
    double downSeconds;
};

void Play(OutageTracker& tracker, const Row& row) {
    const timespec now = At(row.t);
    std::optional<OutageEvent> event;
    switch (row.step) {
    case Step::Frame: event = tracker.OnFrame(now); break;
    case Step::Failure: tracker.OnFailure(row.cause, row.status, now); break;
    case Step::Poll: event = tracker.Poll(now, row.cause); break;
    }
    ASSERT_EQ(event.has_value(), row.event.has_value());
    if (event) {
        EXPECT_EQ(event->down, row.event->down);
        EXPECT_DOUBLE_EQ(SecondsOf(event->at), row.t);
        EXPECT_DOUBLE_EQ(SecondsOf(event->since), row.event->since);
        EXPECT_DOUBLE_EQ(event->durationSeconds, row.event->duration);
        EXPECT_EQ(event->cause, row.event->cause) << Name(event->cause);
        EXPECT_EQ(event->status, row.event->status);
    }
    EXPECT_EQ(tracker.Up(), row.up);
    EXPECT_EQ(tracker.Down(), row.down);
    EXPECT_DOUBLE_EQ(tracker.DownSeconds(now), row.downSeconds);
    if (event) {
        EXPECT_DOUBLE_EQ(SecondsOf(tracker.StateSince()), row.t);
    }
    if (row.down) {
        ASSERT_TRUE(tracker.Cause().has_value());
    } else {
        EXPECT_FALSE(tracker.Cause().has_value());
        EXPECT_EQ(tracker.Status(), 0);
    }
}

using C = OutageCause;

TEST(OutageTrackerTest, MadeUpTimeline) {
    // Down after 10 s of silence; the stream starts at 0.
    const Row rows[] = {
        // No frame from the start: the camera cannot be reached, then refuses the login.
        {1, Step::Failure, C::Unreachable, 0, {}, false, false, 0},
        {3, Step::Failure, C::Login, 401, {}, false, false, 0},
        {9.999, Step::Poll, C::NoMedia, 0, {}, false, false, 0},
        {10, Step::Poll, C::NoMedia, 0, Expected{true, 0, 10, C::Login, 401}, false, true, 10},
        {11, Step::Poll, C::NoMedia, 0, {}, false, true, 11},
        // Failures during the outage neither change its cause nor make another.
        {12, Step::Failure, C::Unreachable, 0, {}, false, true, 12},
        {15, Step::Failure, C::Refused, 503, {}, false, true, 15},
        {25, Step::Poll, C::NoFrames, 0, {}, false, true, 25},
        // The first frame ends it; the outage ran from the start.
        {30.25, Step::Frame, C::NoMedia, 0, Expected{false, 0, 30.25, C::Login, 401}, true, false, 30.25},
        {31, Step::Frame, C::NoMedia, 0, {}, true, false, 30.25},
        {35, Step::Frame, C::NoMedia, 0, {}, true, false, 30.25},
        // A failure that frames follow is forgotten: this outage is a silence.
        {36, Step::Failure, C::Closed, 0, {}, true, false, 30.25},
        {37, Step::Frame, C::NoMedia, 0, {}, true, false, 30.25},
        {46.999, Step::Poll, C::Stalled, 0, {}, true, false, 30.25},
        {47, Step::Poll, C::Stalled, 0, Expected{true, 37, 10, C::Stalled, 0}, false, true, 40.25},
        {50, Step::Frame, C::NoMedia, 0, Expected{false, 37, 13, C::Stalled, 0}, true, false, 43.25},
        // The latest of several failures names the outage.
        {51, Step::Failure, C::Closed, 0, {}, true, false, 43.25},
        {52, Step::Failure, C::Refused, 454, {}, true, false, 43.25},
        {55, Step::Failure, C::KeepAlive, 0, {}, true, false, 43.25},
        {60, Step::Poll, C::Stalled, 0, Expected{true, 50, 10, C::KeepAlive, 0}, false, true, 53.25},
        {100, Step::Poll, C::NoMedia, 0, {}, false, true, 93.25},
        {100.5, Step::Frame, C::NoMedia, 0, Expected{false, 50, 50.5, C::KeepAlive, 0}, true, false, 93.75},
        {3700, Step::Poll, C::Stalled, 0, Expected{true, 100.5, 3599.5, C::Stalled, 0}, false, true, 3693.25},
    };
    OutageTracker tracker(10, At(0));
    EXPECT_FALSE(tracker.Up());
    EXPECT_FALSE(tracker.Down());
    EXPECT_DOUBLE_EQ(SecondsOf(tracker.StateSince()), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "at " << row.t << " s");
        Play(tracker, row);
    }
    EXPECT_EQ(tracker.Cause(), C::Stalled);
    std::array<uint64_t, kOutageCauseCount> expected{};
    expected[size_t(C::Login)] = 1;
    expected[size_t(C::Stalled)] = 2;
    expected[size_t(C::KeepAlive)] = 1;
    EXPECT_EQ(tracker.Outages(), expected);
}

TEST(OutageTrackerTest, CauseAndStatusOfTheCurrentOutage) {
    OutageTracker tracker(5, At(0));
    tracker.OnFailure(C::Refused, 454, At(1));
    ASSERT_TRUE(tracker.Poll(At(5), C::NoMedia));
    EXPECT_EQ(tracker.Cause(), C::Refused);
    EXPECT_EQ(tracker.Status(), 454);
    EXPECT_DOUBLE_EQ(SecondsOf(tracker.StateSince()), 5);
    tracker.OnFailure(C::Login, 401, At(6));
    EXPECT_EQ(tracker.Status(), 454);
}

TEST(OutageTrackerTest, FramesWithinTheLimitAreNoOutage) {
    // A stream that keeps coming back within the limit is never down, however many failures.
    OutageTracker tracker(10, At(0));
    EXPECT_FALSE(tracker.OnFrame(At(9.5)));
    EXPECT_TRUE(tracker.Up());
    EXPECT_DOUBLE_EQ(SecondsOf(tracker.StateSince()), 9.5);
    for (int i = 1; i <= 100; ++i) {
        tracker.OnFailure(C::Closed, 0, At(9.5 + i * 9 - 1));
        EXPECT_FALSE(tracker.Poll(At(9.5 + i * 9 - 0.5), C::Stalled)) << i;
        EXPECT_FALSE(tracker.OnFrame(At(9.5 + i * 9))) << i;
    }
    EXPECT_DOUBLE_EQ(tracker.DownSeconds(At(2000)), 0);
    EXPECT_DOUBLE_EQ(SecondsOf(tracker.StateSince()), 9.5);
    const auto& outages = tracker.Outages();
    EXPECT_EQ(std::accumulate(outages.begin(), outages.end(), uint64_t(0)), 0u);
}

TEST(OutageTrackerTest, SilenceCauseWhenNoFailureCame) {
    for (C silence : {C::NoMedia, C::NoFrames, C::Stalled}) {
        OutageTracker tracker(2.5, At(0));
        std::optional<OutageEvent> down = tracker.Poll(At(2.5), silence);
        ASSERT_TRUE(down) << Name(silence);
        EXPECT_EQ(down->cause, silence);
        EXPECT_EQ(down->status, 0);
        EXPECT_EQ(tracker.Outages()[size_t(silence)], 1u);
    }
}

TEST(OutageTrackerTest, ClockSteppingBackCountsNoTime) {
    OutageTracker tracker(10, At(100));
    EXPECT_FALSE(tracker.Poll(At(50), C::NoMedia));
    ASSERT_TRUE(tracker.Poll(At(110), C::NoMedia));
    EXPECT_DOUBLE_EQ(tracker.DownSeconds(At(90)), 0);
    EXPECT_DOUBLE_EQ(tracker.DownSeconds(At(120)), 20);
}

}  // namespace

namespace {

// A frozen picture takes the stream down at once, from the first frozen picture on; the frames
// that keep coming are not passed; the first changed picture brings it up.
TEST(OutageTrackerTest, FrozenPictureIsAnOutageFromItsStart) {
    OutageTracker tracker(10, At(0));
    tracker.OnFrame(At(1));
    const auto down = tracker.OnFrozen(At(5), At(15));
    ASSERT_TRUE(down);
    EXPECT_TRUE(down->down);
    EXPECT_EQ(down->cause, OutageCause::Frozen);
    EXPECT_NEAR(SecondsOf(down->since), 5, 1e-6);
    EXPECT_NEAR(down->durationSeconds, 10, 1e-6);
    EXPECT_FALSE(tracker.OnFrozen(At(5), At(16))) << "told once";
    EXPECT_FALSE(tracker.Poll(At(30), OutageCause::Stalled)) << "already down";
    EXPECT_EQ(tracker.Cause(), OutageCause::Frozen);
    const auto up = tracker.OnFrame(At(40));
    ASSERT_TRUE(up);
    EXPECT_FALSE(up->down);
    EXPECT_NEAR(up->durationSeconds, 35, 1e-6);
    EXPECT_NEAR(tracker.DownSeconds(At(50)), 35, 1e-6);
    EXPECT_EQ(tracker.Outages()[size_t(OutageCause::Frozen)], 1u);
}

}  // namespace
