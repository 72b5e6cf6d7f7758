#include "analysis/KeyFrameAudit.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using rtp_debug::KeyFrameAudit;
using rtp_debug::ParameterChange;
using rtp_debug::ParameterSet;

namespace {

timespec At(int64_t ms) { return timespec{time_t(1000 + ms / 1000), long(ms % 1000) * 1000000}; }

// A stream of `frames` frames arriving at `arrivalMs(i)`, key frames at the numbers in `keys`.
struct Case {
    std::string name;
    int frames = 0;
    std::set<int> keys;
    int64_t stallAfter = -1;  // frame number after which 2 s pass with nothing
    uint64_t keyFrames = 0;
    double meanFrames = 0, maxFrames = 0, meanSeconds = 0, maxSeconds = 0;
    double openSeconds = 0;  // 40 ms after the last frame
};

int64_t ArrivalMs(const Case& c, int i) { return i * 40 + (c.stallAfter >= 0 && i > c.stallAfter ? 2000 : 0); }

std::set<int> Every(int step, int count) {
    std::set<int> keys;
    for (int i = 0; i < count; i += step) keys.insert(i);
    return keys;
}

TEST(KeyFrameAuditTest, IntervalsBetweenKeyFrames) {
    // The truth: intervals counted from where the keys were put.
    const Case cases[] = {
        {"every 25 at 25 fps", 101, Every(25, 101), -1, 5, 25, 25, 1.0, 1.0, 0.04},
        // Gaps of 10, 30 and 5 frames, then 4 frames after the last key.
        {"irregular", 50, {0, 10, 40, 45}, -1, 4, 15, 30, 0.6, 1.2, 0.2},
        // The 2 s stall falls inside the second interval: seconds say it, frames do not.
        {"stall", 51, Every(25, 51), 30, 3, 25, 25, 2.0, 3.0, 0.04},
        // The first key frame comes late: the frames before it are no interval.
        {"late first key", 60, {20, 50}, -1, 2, 30, 30, 1.2, 1.2, 0.4},
        {"one key", 30, {0}, -1, 1, 0, 0, 0, 0, 1.2},
        // No key frame: the open interval runs from the first frame.
        {"none", 50, {}, -1, 0, 0, 0, 0, 0, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyFrameAudit audit;
        for (int i = 0; i < c.frames; ++i) audit.Add(c.keys.count(i) > 0, At(ArrivalMs(c, i)));
        const KeyFrameAudit::Figures f = audit.Result();
        EXPECT_EQ(f.frames, uint64_t(c.frames));
        EXPECT_EQ(f.keyFrames, c.keyFrames);
        EXPECT_NEAR(f.meanIntervalFrames, c.meanFrames, 1e-9);
        EXPECT_NEAR(f.maxIntervalFrames, c.maxFrames, 1e-9);
        EXPECT_NEAR(f.meanIntervalSeconds, c.meanSeconds, 1e-9);
        EXPECT_NEAR(f.maxIntervalSeconds, c.maxSeconds, 1e-9);
        EXPECT_NEAR(audit.OpenIntervalSeconds(At(ArrivalMs(c, c.frames))), c.openSeconds, 1e-9);
    }
}

TEST(KeyFrameAuditTest, OpenIntervalBeforeAnyFrameAndEarlierClock) {
    KeyFrameAudit audit;
    EXPECT_EQ(audit.OpenIntervalSeconds(At(5000)), 0);
    audit.Add(true, At(5000));
    EXPECT_EQ(audit.OpenIntervalSeconds(At(4000)), 0);
    EXPECT_NEAR(audit.OpenIntervalSeconds(At(8500)), 3.5, 1e-9);
}

// The pause between two PLAYs is no interval between key frames.
TEST(KeyFrameAuditTest, RestartStartsTheIntervalsAgain) {
    KeyFrameAudit audit;
    for (int i = 0; i <= 25; ++i) audit.Add(i % 25 == 0, At(i * 40));
    audit.Restart();
    EXPECT_EQ(audit.OpenIntervalSeconds(At(60000)), 0);
    // 60 s later, two frames, then a key frame every 10 frames.
    for (int i = 0; i <= 22; ++i) audit.Add(i % 10 == 2, At(60000 + i * 40));
    const KeyFrameAudit::Figures f = audit.Result();
    EXPECT_EQ(f.frames, 26u + 23u);
    EXPECT_EQ(f.keyFrames, 2u + 3u);
    EXPECT_NEAR(f.maxIntervalSeconds, 1.0, 1e-9);
    EXPECT_NEAR(f.maxIntervalFrames, 25, 1e-9);
    EXPECT_NEAR(f.meanIntervalFrames, (25 + 10 + 10) / 3.0, 1e-9);
    EXPECT_NEAR(audit.OpenIntervalSeconds(At(60000 + 23 * 40)), 0.04, 1e-9);
}

TEST(KeyFrameAuditTest, ParameterChanges) {
    struct Case {
        std::string name;
        std::vector<ParameterSet> sets;
        std::vector<size_t> changedAt;  // indexes into sets
    };
    const ParameterSet hd{1920, 1080, 100};
    const ParameterSet sd{640, 480, 100};
    const Case cases[] = {
        {"first is no change", {hd}, {}},
        {"same again", {hd, hd, hd}, {}},
        {"size", {hd, sd, sd, hd}, {1, 3}},
        {"profile", {hd, {1920, 1080, 77}}, {1}},
        // An unknown profile, before or after a known one, is not a change; the size still is.
        {"unknown profile", {hd, {1920, 1080, 0}, hd, {640, 480, 0}, sd}, {3}},
        {"known after unknown", {{1920, 1080, 0}, hd, {1920, 1080, 77}}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyFrameAudit audit;
        for (size_t i = 0; i < c.sets.size(); ++i) {
            audit.NoteParameterSet(c.sets[i].width, c.sets[i].height, c.sets[i].profile, At(int64_t(i) * 1000));
        }
        const KeyFrameAudit::Figures f = audit.Result();
        EXPECT_EQ(f.parameterChanges, c.changedAt.size());
        ASSERT_EQ(f.changes.size(), c.changedAt.size());
        for (size_t k = 0; k < c.changedAt.size(); ++k) {
            const size_t at = c.changedAt[k];
            EXPECT_EQ(f.changes[k].when.tv_sec, At(int64_t(at) * 1000).tv_sec);
            EXPECT_EQ(f.changes[k].after.width, c.sets[at].width);
            EXPECT_EQ(f.changes[k].after.height, c.sets[at].height);
            EXPECT_EQ(f.changes[k].before.width, c.sets[at - 1].width);
        }
    }
}

TEST(KeyFrameAuditTest, ChangesKeptAreCappedCountGoesOn) {
    KeyFrameAudit audit;
    const int sets = 40;
    for (int i = 0; i < sets; ++i) audit.NoteParameterSet(i % 2 == 0 ? 1920 : 640, 480, 100, At(i * 1000));
    const KeyFrameAudit::Figures f = audit.Result();
    EXPECT_EQ(f.parameterChanges, uint64_t(sets - 1));
    ASSERT_EQ(f.changes.size(), KeyFrameAudit::kMaxChangesKept);
    // The first ones are kept.
    EXPECT_EQ(f.changes.front().when.tv_sec, At(1000).tv_sec);
    EXPECT_EQ(f.changes.back().when.tv_sec, At(int64_t(KeyFrameAudit::kMaxChangesKept) * 1000).tv_sec);
}

}  // namespace
