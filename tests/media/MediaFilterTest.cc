/*
 * Checks how a MediaFilter hands frames and control codes to its output queues, and who owns a
 * frame at each step. The fixture starts the filter with an event from a pretended upstream queue,
 * clears the resulting announcements and then submits frames. Frames that count their own
 * destruction show whether the original was passed on or destroyed. The order in which queues are
 * added matters, because the last one is treated differently from those before it.
 */
#include "media/MediaFilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "media/MediaQueue.h"
#include "media/MediaTestSupport.h"

using media_test::Drain;
using media_test::EventRecorder;
using media_test::FrameId;
using media_test::MakeFrame;

namespace {

/// Counts its own destruction; its clones are plain frames and are not counted.
class CountedFrame : public MediaFrame {
public:
    // The counter belongs to the test and has to outlive the frame, which writes to it from its
    // destructor.
    CountedFrame(int* destroyed, bool key, uint8_t id, bool empty = false) : MediaFrame(16), destroyed(destroyed) {
        if (!empty) Append(&id, 1);
        keyFrame = key;
    }
    ~CountedFrame() override { ++*destroyed; }

private:
    int* destroyed;
};

class MediaFilterTest : public testing::Test {
protected:
    ~MediaFilterTest() override {
        // Consumers hand their queues back before destroying them.
        for (auto& queue : queues) filter.RemoveOutputQueue(queue.get());
    }

    // Call order is output order, which decides whether a queue gets a copy or the frame itself.
    // The fixture owns the queue and the returned pointer is only for access; listeners[i] belongs
    // to queues[i].
    MediaQueue* AddQueue(uint32_t capacity, bool acceptEmpty = false) {
        queues.push_back(filter.CreateOutputQueue(capacity));
        listeners.push_back(std::make_unique<EventRecorder>());
        queues.back()->acceptEmpty = acceptEmpty;
        queues.back()->downstreamListeners.push_back(listeners.back().get());
        return queues.back().get();
    }

    /// Running, as after an upstream Started, with the announcements consumed.
    void Run() {
        // Starting also flushes the outputs, so a test that needs a filled queue must fill it
        // after Run.
        filter.OnEvent(&upstream, Value(ControlCode::Started));
        ASSERT_EQ(filter.State(), FilterState::Running);
        Drain(thread);
        // Leaves only the codes that the test itself causes for later comparisons.
        for (auto& listener : listeners) listener->events.clear();
    }

    NetworkThread thread;
    // Serves only as the source of the Started event; no frame passes through it.
    MediaQueue upstream{0, &thread};
    MediaFilter filter{&thread};
    std::vector<std::unique_ptr<EventRecorder>> listeners;
    std::vector<std::unique_ptr<MediaQueue>> queues;
    int destroyed = 0;
};

// Three outputs cover the three treatments: capacity 0 takes events only, the middle one gets a
// clone, and the last gets the submitted object, which saves one copy.
TEST_F(MediaFilterTest, FanOutSkipsEventQueueCopiesToMiddleAndGivesLastTheFrame) {
    AddQueue(0);
    MediaQueue* middle = AddQueue(5);
    MediaQueue* last = AddQueue(5);
    Run();

    auto frame = std::make_unique<CountedFrame>(&destroyed, true, 7);
    // The address is noted before the move, as it is the only way to tell the original from a
    // clone with the same payload.
    const MediaFrame* original = frame.get();
    filter.SubmitFrame(std::move(frame));

    EXPECT_EQ(queues[0]->Count(), 0u);
    auto copy = middle->Pop();
    auto itself = last->Pop();
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(itself, nullptr);
    EXPECT_NE(copy.get(), original);
    EXPECT_EQ(FrameId(*copy), 7);
    EXPECT_EQ(itself.get(), original);
    // The original is still alive in `itself`, and clones would not be counted.
    EXPECT_EQ(destroyed, 0);
}

TEST_F(MediaFilterTest, FrameRefusedByLastQueueIsDestroyed) {
    AddQueue(0);
    MediaQueue* middle = AddQueue(5);
    MediaQueue* last = AddQueue(5);
    Run();  // flushes the outputs, so the last queue is filled afterwards
    // Five predicted frames and no key frame: the last queue refuses the next predicted one.
    for (uint8_t id = 0; id < 5; ++id) {
        auto p = MakeFrame(false, id);
        // Pushing straight into the last queue bypasses the filter, so the middle one stays empty
        // and can take its copy.
        ASSERT_TRUE(last->Push(p));
    }

    filter.SubmitFrame(std::make_unique<CountedFrame>(&destroyed, false, 9));

    // The middle queue keeps its clone, while the refused original has no other owner left and
    // dies inside SubmitFrame.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(middle->Count(), 1u);
    EXPECT_EQ(last->Count(), 5u);
    Drain(thread);
    EXPECT_EQ(listeners[2]->Codes(), std::vector<int>{Value(ControlCode::FrameDropped)});
}

// Announcement and queueing are separate: the middle queue refuses the empty frame, yet its
// listener hears EmptyFrame just like the other two.
TEST_F(MediaFilterTest, EmptyFrameIsAnnouncedToAllAndQueuedOnlyWhereAccepted) {
    MediaQueue* first = AddQueue(5, true);
    MediaQueue* middle = AddQueue(5, false);
    MediaQueue* last = AddQueue(5, true);
    Run();

    filter.SubmitFrame(MakeFrame(true, 0, true));

    EXPECT_EQ(first->Count(), 1u);
    EXPECT_EQ(middle->Count(), 0u);
    EXPECT_EQ(last->Count(), 1u);
    Drain(thread);
    for (auto& listener : listeners) EXPECT_EQ(listener->Codes(), std::vector<int>{Value(ControlCode::EmptyFrame)});
}

TEST_F(MediaFilterTest, FrameSubmittedWhileNotRunningIsDestroyed) {
    MediaQueue* queue = AddQueue(5);
    // Run is left out on purpose: the queue has room, so only the filter's state can be the reason
    // for the refusal.
    filter.SubmitFrame(std::make_unique<CountedFrame>(&destroyed, true, 1));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(queue->Count(), 0u);
}

TEST_F(MediaFilterTest, WithoutOutputQueuesNothingIsPostedAndFramesAreDestroyed) {
    Run();
    EXPECT_FALSE(filter.Start());
    EXPECT_FALSE(filter.Stop());
    EXPECT_FALSE(filter.Release());
    // Checked without draining, since a drain would hide a message that had been posted by
    // mistake.
    EXPECT_FALSE(thread.Proxy()->HasPending());

    filter.SubmitFrame(std::make_unique<CountedFrame>(&destroyed, true, 1));
    EXPECT_EQ(destroyed, 1);
}

TEST_F(MediaFilterTest, RemoveOutputQueueAnnouncesStopAndForgetsTheQueue) {
    MediaQueue* kept = AddQueue(5);
    MediaQueue* removed = AddQueue(5);
    Run();  // both queues now announced Started

    EXPECT_EQ(filter.RemoveOutputQueue(removed), removed);
    // The second call no longer finds the queue and returns null, so removing twice is harmless
    // and announces no second Stopped.
    EXPECT_EQ(filter.RemoveOutputQueue(removed), nullptr);
    EXPECT_TRUE(removed->stopped);
    EXPECT_EQ(removed->Producer(), nullptr);
    // The filter's entry is set to null and not erased, so anything walking this list has to
    // expect null entries.
    EXPECT_EQ(removed->upstreamListeners, std::vector<ResultCodeCallback*>{nullptr});
    EXPECT_EQ(filter.OutputQueues(), std::vector<MediaQueue*>{kept});

    filter.SubmitFrame(MakeFrame(true, 3));
    EXPECT_EQ(removed->Count(), 0u);
    EXPECT_EQ(kept->Count(), 1u);
    Drain(thread);
    EXPECT_EQ(listeners[1]->Codes(), std::vector<int>{Value(ControlCode::Stopped)});
    // Removing one output must not disturb the other: the kept queue gets the frame and hears no
    // code.
    EXPECT_TRUE(listeners[0]->events.empty());
}

}  // namespace
