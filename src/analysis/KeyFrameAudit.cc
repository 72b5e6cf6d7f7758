/*
 * Measures the distance between key frames and counts changes of picture size or profile. Add
 * moves a mark to each key frame and closes an interval only if the mark already stood on one;
 * Restart drops the mark but keeps the sums. Result turns those sums into means and maxima.
 */
#include "analysis/KeyFrameAudit.h"

#include <algorithm>

#include "common/TimeHelpers.h"

namespace rtp_debug {

void KeyFrameAudit::Add(bool key, const timespec& arrival) {
    ++frames;
    // Before a key frame comes, the mark stands on the first frame, which serves
    // OpenIntervalSeconds but closes no interval.
    if (!anyFrame) {
        anyFrame = true;
        markFrame = frames;
        markArrival = arrival;
    }
    if (!key) return;
    ++keyFrames;
    if (anyKey) {
        // Key frames numbered 1 and 31 are 30 frames apart.
        const uint64_t distance = frames - markFrame;
        const double seconds = std::max(0.0, SecondsBetween(markArrival, arrival));
        ++intervals;
        sumFrames += distance;
        maxFrames = std::max(maxFrames, distance);
        sumSeconds += seconds;
        maxSeconds = std::max(maxSeconds, seconds);
    }
    anyKey = true;
    markFrame = frames;
    markArrival = arrival;
}

void KeyFrameAudit::NoteParameterSet(uint32_t width, uint32_t height, uint32_t profile, const timespec& when) {
    ParameterSet set{width, height, profile};
    if (!anyParameterSet) {
        anyParameterSet = true;
        last = set;
        return;
    }
    // An unknown profile takes the last known one: not knowing is not a change.
    if (set.profile == 0) set.profile = last.profile;
    // Filled in on a copy, so that learning the profile for the first time is not a change either,
    // while a recorded change keeps the real earlier set.
    ParameterSet before = last;
    if (before.profile == 0) before.profile = set.profile;
    if (set == before) {
        last = set;
        return;
    }
    ++parameterChanges;
    if (changes.size() < kMaxChangesKept) changes.push_back({when, last, set});
    last = set;
}

void KeyFrameAudit::Restart() {
    anyFrame = false;
    anyKey = false;
}

KeyFrameAudit::Figures KeyFrameAudit::Result() const {
    Figures result;
    result.keyFrames = keyFrames;
    result.frames = frames;
    if (intervals > 0) {
        result.meanIntervalFrames = double(sumFrames) / double(intervals);
        result.maxIntervalFrames = double(maxFrames);
        result.meanIntervalSeconds = sumSeconds / double(intervals);
        result.maxIntervalSeconds = maxSeconds;
    }
    result.parameterChanges = parameterChanges;
    result.changes = changes;
    return result;
}

double KeyFrameAudit::OpenIntervalSeconds(const timespec& now) const {
    if (!anyFrame) return 0;
    return std::max(0.0, SecondsBetween(markArrival, now));
}

}  // namespace rtp_debug
