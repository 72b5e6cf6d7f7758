/*
 * Checks what a MediaQueue does with frames when it is full, and how it stamps, signals and
 * flushes them. The overflow table describes each case with short strings of frame kinds, which
 * one test body turns into pushes and pops before comparing results, drop announcements and the
 * frames left. Drops are posted to the downstream listeners, so the thread is drained before they
 * are counted. The remaining tests cover the clock stamps, callbacks that pop during a push, and
 * Flush.
 */
#include "media/MediaQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/MediaTestSupport.h"

using media_test::Drain;
using media_test::EventRecorder;
using media_test::FrameId;
using media_test::MakeFrame;

namespace {

struct OverflowCase {
    const char* name;
    uint32_t capacity;
    bool acceptEmpty;
    const char* held;            // queued first, oldest first: K key frame, P predicted frame
    const char* arriving;        // K, P, E (empty key frame) are pushed; x pops one frame
    const char* accepted;        // Push result of each arrival: 1 taken, 0 refused
    int dropped;                 // FrameDropped posts caused by the arrivals
    std::vector<int> remaining;  // ids left, oldest first; frames are numbered as created, -1 empty
    // Set when a predicted frame has been refused, and cleared again once a key frame is taken.
    bool awaitingKeyFrame;
};

class MediaQueueOverflow : public testing::TestWithParam<OverflowCase> {};

// A predicted frame arriving at a full queue is refused if the oldest frame is a key frame or if
// no key frame is held; otherwise everything before the first key frame goes. An arriving key
// frame removes all predicted frames, or the oldest key frame if only key frames are held.
TEST_P(MediaQueueOverflow, DropsWholeGroupsAndAnnouncesEachDrop) {
    const OverflowCase& c = GetParam();
    NetworkThread thread;
    MediaQueue queue(c.capacity, &thread);
    queue.acceptEmpty = c.acceptEmpty;
    EventRecorder listener;
    queue.downstreamListeners.push_back(&listener);

    // Numbering runs on from held to arriving frames, so after five held frames the first arrival
    // has id 5, even if it is refused.
    uint8_t nextId = 0;
    for (const char* k = c.held; *k != '\0'; ++k) {
        auto frame = MakeFrame(*k == 'K', nextId++);
        ASSERT_TRUE(queue.Push(frame)) << "held frame " << int(nextId - 1);
    }
    // Draining here shows that filling up to capacity announces nothing, so later codes come from
    // the arrivals alone.
    Drain(thread);
    ASSERT_TRUE(listener.events.empty());

    std::string accepted;
    for (const char* k = c.arriving; *k != '\0'; ++k) {
        // A pop adds no digit to the results, so "PxPKP" is matched by the four digits "0011".
        if (*k == 'x') {
            EXPECT_NE(queue.Pop(), nullptr);
            continue;
        }
        // Everything except P is a key frame, E included; E merely lacks a payload.
        auto frame = MakeFrame(*k != 'P', nextId++, *k == 'E');
        const bool taken = queue.Push(frame);
        accepted += taken ? '1' : '0';
        // A refused frame is handed back, a taken one is not.
        EXPECT_EQ(frame == nullptr, taken);
    }
    EXPECT_EQ(accepted, c.accepted);

    Drain(thread);
    EXPECT_EQ(listener.Count(ControlCode::FrameDropped), c.dropped);
    // Together with the count above, this shows that no code other than FrameDropped was posted.
    EXPECT_EQ(listener.events.size(), size_t(c.dropped));
    for (const auto& event : listener.events) EXPECT_EQ(event.first, &queue);
    EXPECT_EQ(queue.AwaitingKeyFrame(), c.awaitingKeyFrame);

    int keys = 0;
    std::vector<int> remaining;
    // Read before the pops below, which empty the queue and bring the count down to zero.
    const int32_t keyFrameCount = queue.KeyFrameCount();
    EXPECT_EQ(queue.Count(), c.remaining.size());
    while (auto frame = queue.Pop()) {
        remaining.push_back(FrameId(*frame));
        keys += frame->keyFrame;
    }
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(keyFrameCount, keys);
}

// RefusalsUntilNextKey starts with ids 0 to 4: P5 and P6 are refused, then K7 removes predicted
// frames 1 to 4, which makes 2 + 4 = 6 drops and leaves {0, 7}. In AwaitingKeyAcrossPop, P5 is
// refused, the pop takes 0, P6 is refused despite the free place, K7 clears 1 to 4 and P8 follows
// it: again 6 drops, with {7, 8} left.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaQueueOverflow,
    testing::Values(OverflowCase{"KeyHeadRefusesP", 5, false, "KPPPP", "P", "0", 1, {0, 1, 2, 3, 4}, true},
                    OverflowCase{"RefusalsUntilNextKey", 5, false, "KPPPP", "PPK", "001", 6, {0, 7}, false},
                    OverflowCase{"PredictedHeadDropped", 5, false, "PPKPP", "P", "1", 2, {2, 3, 4, 5}, false},
                    OverflowCase{"KeyKeepsOnlyKeys", 5, false, "KPKPP", "K", "1", 3, {0, 2, 5}, false},
                    OverflowCase{"AllKeysDropOldest", 5, false, "KKKKK", "K", "1", 1, {1, 2, 3, 4, 5}, false},
                    OverflowCase{"NoKeyRefusesP", 5, false, "PPPPP", "P", "0", 1, {0, 1, 2, 3, 4}, true},
                    OverflowCase{"NoKeyKeyClearsAll", 5, false, "PPPPP", "K", "1", 5, {5}, false},
                    // After a refusal, P frames are refused even with room, until a key frame; the ring
                    // has wrapped by then.
                    OverflowCase{"AwaitingKeyAcrossPop", 5, false, "PPPPP", "PxPKP", "0011", 6, {7, 8}, false},
                    OverflowCase{"CapacityZero", 0, false, "", "KP", "00", 0, {}, false},
                    OverflowCase{"EmptyRefusedSilently", 5, false, "", "E", "0", 0, {}, false},
                    OverflowCase{"EmptyAccepted", 5, true, "", "E", "1", 0, {-1}, false}),
    [](const testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

// A clock that moves one second per reading, so a stamp's value tells which reading it came from.
timespec ticks{};
timespec NextTick() {
    ++ticks.tv_sec;
    return ticks;
}

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

TEST(MediaQueue, StampsPlayoutOnPushAndDequeueOnPop) {
    NetworkThread thread;
    MediaQueue queue(5, &thread);
    // Starts from zero again, so the expected seconds do not depend on earlier use of the clock.
    ticks = {};
    queue.SetClock(NextTick);
    auto frame = MakeFrame(true, 1);
    frame->timing.emplace();
    ASSERT_TRUE(queue.Push(frame));

    auto popped = queue.Pop();
    ASSERT_NE(popped, nullptr);
    // The push reads the clock once and uses that value for all three stamps; the pop makes the
    // second reading, hence {2, 0}.
    EXPECT_TRUE(Same(popped->playoutTime, {1, 0}));
    EXPECT_TRUE(Same(popped->timing->playout, {1, 0}));
    EXPECT_TRUE(Same(popped->timing->enqueued, {1, 0}));
    EXPECT_TRUE(Same(popped->timing->dequeued, {2, 0}));
    EXPECT_EQ(queue.Pop(), nullptr);
}

// The ready callbacks run after the lock is released: the consumer pops inside the push.
TEST(MediaQueue, ReadyCallbackMayPopTheSameQueue) {
    // The ready callback receives the queue itself as its argument, which is how the consumer
    // knows where to pop.
    struct Consumer : Callback {
        int Call(void* arg) override {
            if (auto frame = static_cast<MediaQueue*>(arg)->Pop()) ids.push_back(FrameId(*frame));
            return 0;
        }
        std::vector<int> ids;
    } consumer;
    NetworkThread thread;
    MediaQueue queue(5, &thread);
    queue.readyCallbacks.push_back(&consumer);

    // Eight frames go through a queue of five, which works only because each push has been popped
    // again before the next; only id 0 is a key frame.
    for (uint8_t id = 0; id < 8; ++id) {
        auto frame = MakeFrame(id == 0, id);
        ASSERT_TRUE(queue.Push(frame));
    }
    EXPECT_EQ(consumer.ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_EQ(queue.KeyFrameCount(), 0);
}

// Flushing is not a drop: the frames disappear and the key frame count returns to zero, but
// listeners get no FrameDropped.
TEST(MediaQueue, FlushDestroysFramesWithoutPosting) {
    NetworkThread thread;
    MediaQueue queue(3, &thread);
    EventRecorder listener;
    queue.downstreamListeners.push_back(&listener);
    for (uint8_t id = 0; id < 3; ++id) {
        auto frame = MakeFrame(true, id);
        ASSERT_TRUE(queue.Push(frame));
    }
    queue.Flush();
    Drain(thread);
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_EQ(queue.KeyFrameCount(), 0);
    EXPECT_TRUE(listener.events.empty());
}

}  // namespace
