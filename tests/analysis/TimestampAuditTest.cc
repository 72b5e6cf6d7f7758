#include "analysis/TimestampAudit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using rtp_debug::TimestampAudit;

namespace {

constexpr uint32_t kClock = 90000;
constexpr int64_t kTick25 = 3600;  // one frame at 25 fps on the 90 kHz clock
constexpr int64_t kMs = 90;        // ticks per millisecond

// A timestamp given as ticks from the start of the case; the run adds an offset and wraps.
struct Frame {
    int64_t ticks = 0;
    int64_t arrivalMs = 0;
    bool b = false;
    bool loss = false;
    bool restart = false;  // Restart() before this frame
};
using Frames = std::vector<Frame>;

/// `count` frames `step` ticks apart from `ticks`, arriving 40 ms apart from `arrivalMs`.
Frames Run(int count, int64_t ticks, int64_t step, int64_t arrivalMs) {
    Frames frames;
    for (int i = 0; i < count; ++i) frames.push_back({ticks + i * step, arrivalMs + i * 40});
    return frames;
}

Frames operator+(Frames a, const Frames& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// Reference pictures every third frame interval with two B pictures between, in decode order:
/// P(base+3) B(base+1) B(base+2) P(base+6) B(base+4) ..., `groups` such triples.
Frames PBB(int groups, int64_t base, int64_t arrivalMs) {
    Frames frames;
    for (int g = 0; g < groups; ++g) {
        const int64_t at = arrivalMs + g * 120;
        frames.push_back({base + (3 * g + 3) * kTick25, at});
        frames.push_back({base + (3 * g + 1) * kTick25, at + 40, true});
        frames.push_back({base + (3 * g + 2) * kTick25, at + 80, true});
    }
    return frames;
}

timespec Arrival(int64_t ms) { return timespec{time_t(1000 + ms / 1000), long(ms % 1000) * 1000000}; }

TimestampAudit::Figures Audit(const Frames& frames, double declared, uint32_t offset) {
    TimestampAudit audit;
    audit.SetDeclaredRate(declared);
    for (const Frame& f : frames) {
        if (f.restart) audit.Restart();
        audit.Add(uint32_t(offset + uint64_t(f.ticks)), kClock, Arrival(f.arrivalMs), f.b, f.loss);
    }
    return audit.Result();
}

Frames WithLossAt(Frames frames, size_t index) {
    frames[index].loss = true;
    return frames;
}

Frames WithRestartAt(Frames frames, size_t index) {
    frames[index].restart = true;
    return frames;
}

// The truth of each case is counted by hand from how the stream was built.
struct Case {
    std::string name;
    Frames frames;
    double declared = 0;
    uint64_t timelines = 1, normal = 0, zero = 0, backward = 0, jumps = 0, outOfOrder = 0;
    double worstBackwardMs = 0, worstForwardMs = 0;
    double timestampRate = NAN;  // NAN: not checked
    double arrivalRate = 25;
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = [] {
        const Frames clean = Run(50, 0, kTick25, 0);
        const Frames ahead2000 = Run(25, 0, kTick25, 0) + Run(25, 24 * kTick25 + 2000 * kMs, kTick25, 1000);
        const Frames back1200 = Run(25, 0, kTick25, 0) + Run(25, 24 * kTick25 - 1200 * kMs, kTick25, 1000);
        std::vector<Case> c;
        c.push_back({.name = "clean 25 fps", .frames = clean, .normal = 49, .timestampRate = 25});
        c.push_back(
            {.name = "declared 30, sends 25", .frames = clean, .declared = 30, .normal = 49, .timestampRate = 25});
        c.push_back({.name = "back 1200 ms",
                     .frames = back1200,
                     .normal = 48,
                     .backward = 1,
                     .worstBackwardMs = 1200,
                     .timestampRate = 25});
        c.push_back({.name = "ahead 2000 ms",
                     .frames = ahead2000,
                     .normal = 48,
                     .jumps = 1,
                     .worstForwardMs = 2000,
                     .timestampRate = 25});
        // 49 frames continue the stretch, over 48 intervals and the 2 s gap.
        c.push_back({.name = "ahead 2000 ms after a loss",
                     .frames = WithLossAt(ahead2000, 25),
                     .normal = 49,
                     .timestampRate = 49 / (48 * 0.04 + 2.0)});
        c.push_back({.name = "ahead 4 intervals is no jump",
                     .frames = Run(25, 0, kTick25, 0) + Run(25, 28 * kTick25, kTick25, 1000),
                     .normal = 49});
        c.push_back({.name = "ahead 5 intervals is a jump",
                     .frames = Run(25, 0, kTick25, 0) + Run(25, 29 * kTick25, kTick25, 1000),
                     .normal = 48,
                     .jumps = 1,
                     .worstForwardMs = 200,
                     .timestampRate = 25});
        // A declared 100 fps would make the 150 ms step a jump; the stream's own 40 ms does not.
        c.push_back({.name = "declared 100, sends 25, one 150 ms step",
                     .frames = Run(25, 0, kTick25, 0) + Run(25, 24 * kTick25 + 150 * kMs, kTick25, 1000),
                     .declared = 100,
                     .normal = 49,
                     .timestampRate = 49 / (48 * 0.04 + 0.15)});
        c.push_back({.name = "repeated timestamp",
                     .frames = Run(10, 0, kTick25, 0) + Run(40, 9 * kTick25, kTick25, 400),
                     .normal = 48,
                     .zero = 1,
                     .timestampRate = 49 / (48 * 0.04)});
        // I0, then 16 groups of P B B: every B behind the P before it, every P 3 intervals on.
        const Frames ibbp = Run(1, 0, 0, 0) + PBB(16, 0, 40);
        c.push_back(
            {.name = "IBBP in decode order", .frames = ibbp, .normal = 16, .outOfOrder = 32, .timestampRate = 25});
        // The camera's clock goes back 1200 ms at a P picture: one backward step, the B pictures
        // of the new timeline out of order as before.
        const int64_t backAt = 24 * kTick25 - 1200 * kMs - 3 * kTick25;
        c.push_back({.name = "IBBP, back 1200 ms",
                     .frames = Run(1, 0, 0, 0) + PBB(8, 0, 40) + PBB(8, backAt, 1000),
                     .normal = 15,
                     .backward = 1,
                     .outOfOrder = 32,
                     .worstBackwardMs = 1200});
        // 3 s between the two PLAYs, and a timestamp far behind: neither counts.
        c.push_back({.name = "restart",
                     .frames = WithRestartAt(Run(25, 0, kTick25, 0) + Run(25, -123456789, kTick25, 4000), 25),
                     .timelines = 2,
                     .normal = 48,
                     .timestampRate = 25});
        return c;
    }();
    return cases;
}

TEST(TimestampAuditTest, StepsOfStreams) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const TimestampAudit::Figures f = Audit(c.frames, c.declared, 0x12345678);
        EXPECT_EQ(f.frames, c.frames.size());
        EXPECT_EQ(f.timelines, c.timelines);
        EXPECT_EQ(f.normalSteps, c.normal);
        EXPECT_EQ(f.zeroSteps, c.zero);
        EXPECT_EQ(f.backwardSteps, c.backward);
        EXPECT_EQ(f.forwardJumps, c.jumps);
        EXPECT_EQ(f.outOfOrder, c.outOfOrder);
        EXPECT_NEAR(f.worstBackwardMs, c.worstBackwardMs, 1e-9);
        EXPECT_NEAR(f.worstForwardMs, c.worstForwardMs, 1e-9);
        if (!std::isnan(c.timestampRate)) {
            EXPECT_NEAR(f.timestampRate, c.timestampRate, 1e-9);
        }
        EXPECT_NEAR(f.arrivalRate, c.arrivalRate, 1e-9);
        EXPECT_EQ(f.declaredRate, c.declared);
    }
}

// The same stream at any point of the 32-bit timestamp space, across the wrap included, gives
// the same figures.
TEST(TimestampAuditTest, WhereTheTimestampsStartChangesNothing) {
    const uint32_t offsets[] = {0, 0xFFFFFFFFu - 20 * kTick25, 0x80000000u - 10 * kTick25, 0xFFFFFFFFu};
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const TimestampAudit::Figures base = Audit(c.frames, c.declared, 0);
        for (uint32_t offset : offsets) {
            SCOPED_TRACE(offset);
            const TimestampAudit::Figures f = Audit(c.frames, c.declared, offset);
            EXPECT_EQ(f.normalSteps, base.normalSteps);
            EXPECT_EQ(f.zeroSteps, base.zeroSteps);
            EXPECT_EQ(f.backwardSteps, base.backwardSteps);
            EXPECT_EQ(f.forwardJumps, base.forwardJumps);
            EXPECT_EQ(f.outOfOrder, base.outOfOrder);
            EXPECT_DOUBLE_EQ(f.worstBackwardMs, base.worstBackwardMs);
            EXPECT_DOUBLE_EQ(f.worstForwardMs, base.worstForwardMs);
            EXPECT_DOUBLE_EQ(f.timestampRate, base.timestampRate);
        }
    }
}

TEST(TimestampAuditTest, NominalIntervalFollowsTheStreamNotTheDeclaredRate) {
    TimestampAudit audit;
    audit.SetDeclaredRate(30);
    audit.Add(0, kClock, Arrival(0), false, false);
    EXPECT_NEAR(audit.Result().nominalIntervalMs, 1000.0 / 30, 1e-9);
    for (int i = 1; i <= 3; ++i) audit.Add(uint32_t(i * kTick25), kClock, Arrival(i * 40), false, false);
    EXPECT_NEAR(audit.Result().nominalIntervalMs, 40, 1e-9);

    // Declared rates that cannot be are none.
    for (double declared : {0.0, -25.0, double(NAN), double(INFINITY), 1e6}) {
        audit.SetDeclaredRate(declared);
        EXPECT_EQ(audit.Result().declaredRate, 0) << declared;
    }
}

// A camera that really slows from 25 to 5 fps: its steps are jumps until 17 of the last 32 steps
// are slow, then the slow interval is the norm.
TEST(TimestampAuditTest, SlowerCameraStopsCountingJumps) {
    TimestampAudit audit;
    int64_t ticks = 0;
    int64_t ms = 0;
    auto frames = [&](int count, int intervals) {
        for (int i = 0; i < count; ++i) {
            ticks += intervals * kTick25;
            ms += intervals * 40;
            audit.Add(uint32_t(ticks), kClock, Arrival(ms), false, false);
        }
    };
    frames(40, 1);
    EXPECT_EQ(audit.Result().forwardJumps, 0u);
    frames(17, 5);
    EXPECT_EQ(audit.Result().forwardJumps, 17u);
    frames(40, 5);
    EXPECT_EQ(audit.Result().forwardJumps, 17u);
    EXPECT_NEAR(audit.Result().nominalIntervalMs, 200, 1e-9);
}

// A step over lost frames neither counts as a jump nor teaches the nominal interval.
TEST(TimestampAuditTest, StepsAfterLossDoNotSetTheInterval) {
    TimestampAudit audit;
    int64_t ticks = 0;
    audit.Add(0, kClock, Arrival(0), false, false);
    for (int i = 1; i < 40; ++i) {
        ticks += 10 * kTick25;
        audit.Add(uint32_t(ticks), kClock, Arrival(i * 400), false, true);
    }
    const TimestampAudit::Figures f = audit.Result();
    EXPECT_EQ(f.forwardJumps, 0u);
    EXPECT_EQ(f.normalSteps, 39u);
    EXPECT_NEAR(f.nominalIntervalMs, 40, 1e-9);
}

TEST(TimestampAuditTest, FramesWithoutRtpClockCountForArrivalOnly) {
    TimestampAudit audit;
    for (int i = 0; i < 11; ++i) audit.Add(0, 0, Arrival(i * 100), false, false);
    const TimestampAudit::Figures f = audit.Result();
    EXPECT_EQ(f.frames, 0u);
    EXPECT_EQ(f.zeroSteps, 0u);
    EXPECT_EQ(f.timestampRate, 0);
    EXPECT_NEAR(f.arrivalRate, 10, 1e-9);
}

// A new clock rate is a new timeline: its steps are not measured against the old clock's.
TEST(TimestampAuditTest, NewClockRateStartsATimeline) {
    TimestampAudit audit;
    for (int i = 0; i < 10; ++i) audit.Add(uint32_t(5000000 + i * kTick25), kClock, Arrival(i * 40), false, false);
    for (int i = 10; i < 20; ++i) audit.Add(uint32_t(i * 320), 8000, Arrival(i * 40), false, false);
    const TimestampAudit::Figures f = audit.Result();
    EXPECT_EQ(f.timelines, 2u);
    EXPECT_EQ(f.normalSteps, 18u);
    EXPECT_EQ(f.backwardSteps, 0u);
    EXPECT_NEAR(f.timestampRate, 25, 1e-9);
}

TEST(TimestampAuditTest, NothingAddedIsAllZero) {
    const TimestampAudit::Figures f = TimestampAudit().Result();
    EXPECT_EQ(f.frames, 0u);
    EXPECT_EQ(f.timestampRate, 0);
    EXPECT_EQ(f.arrivalRate, 0);
    EXPECT_EQ(f.nominalIntervalMs, 0);
}

}  // namespace
