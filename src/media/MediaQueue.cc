#include "media/MediaQueue.h"

#include <cassert>

#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "media/ControlCode.h"
#include "rtp/MediaFrame.h"

void PostResultToCallbacks(MediaQueue* queue, const std::vector<ResultCodeCallback*>& list, int code) {
    NetworkThread* thread = queue->Thread();
    if (thread == nullptr) return;
    for (ResultCodeCallback* callback : list) {
        if (callback != nullptr) thread->PostToSelf(ProxyKind::InvokeResultCallback, callback, queue, code);
    }
}

MediaQueue::MediaQueue(uint32_t capacity, NetworkThread* thread, ResultCodeCallback* upstream)
    : capacity(capacity), thread(thread), clock(MonotonicNow), slots(capacity) {
    if (upstream != nullptr) upstreamListeners.push_back(upstream);
}

MediaQueue::~MediaQueue() {
    // Destroying a queue its producer still lists would leave the producer a dangling pointer.
    assert(producer == nullptr && "detach the queue with RemoveOutputQueue before destroying it");
}

uint32_t MediaQueue::Count() const {
    std::lock_guard lock(mutex);
    return count;
}

int32_t MediaQueue::KeyFrameCount() const {
    std::lock_guard lock(mutex);
    return keyFrameCount;
}

bool MediaQueue::AwaitingKeyFrame() const {
    std::lock_guard lock(mutex);
    return awaitingKeyFrame;
}

bool MediaQueue::Push(std::unique_ptr<MediaFrame>& frame) {
    // Admission needs no lock: capacity is fixed and acceptEmpty is set while wiring.
    if (!frame || capacity == 0 || (frame->Size() == 0 && !acceptEmpty)) return false;

    const bool key = frame->keyFrame;
    {
        std::lock_guard lock(mutex);
        if (Full()) {
            if (key) {
                MakeRoomForKeyFrame();
                if (Full()) DropHead();  // every slot held a key frame
            } else {
                // Dropping the head of a group is pointless when it leaves no key frame to
                // decode from, so the newcomer goes instead.
                if (keyFrameCount == 0 || count == 0 || slots[readIndex]->keyFrame) return Refuse();
                while (count > 0 && !slots[readIndex]->keyFrame) DropHead();
                if (Full()) return Refuse();
            }
        }

        if (key) {
            awaitingKeyFrame = false;
        } else if (awaitingKeyFrame) {
            PostResultToCallbacks(this, downstreamListeners, Value(ControlCode::FrameDropped));
            return false;
        }

        const timespec now = clock();
        frame->playoutTime = now;
        if (frame->timing) {
            frame->timing->playout = now;
            frame->timing->enqueued = now;
        }
        slots[writeIndex] = std::move(frame);
        writeIndex = (writeIndex + 1) % capacity;
        if (count < capacity) ++count;
        if (key) ++keyFrameCount;
    }

    // Outside the lock, so that a ready callback may pop from this very queue.
    // A consumer that went away leaves a null entry behind.
    for (size_t i = 0; i < readyCallbacks.size(); ++i) {
        if (readyCallbacks[i] != nullptr) readyCallbacks[i]->Call(this);
    }
    return true;
}

void MediaQueue::MakeRoomForKeyFrame() {
    while (count > 0 && !slots[readIndex]->keyFrame) DropHead();
    if (count == 0) return;
    // The head is a key frame: keep the key frames behind it, contiguous and in order.
    uint32_t kept = 1;
    for (uint32_t i = 1; i < count; ++i) {
        std::unique_ptr<MediaFrame>& slot = slots[(readIndex + i) % capacity];
        if (slot->keyFrame) {
            if (kept != i) slots[(readIndex + kept) % capacity] = std::move(slot);
            ++kept;
        } else {
            DropFrame(std::move(slot));
        }
    }
    count = kept;
    writeIndex = (readIndex + count) % capacity;
}

std::unique_ptr<MediaFrame> MediaQueue::TakeHead() {
    std::unique_ptr<MediaFrame> frame = std::move(slots[readIndex]);
    readIndex = (readIndex + 1) % capacity;
    --count;
    if (frame->keyFrame) --keyFrameCount;
    return frame;
}

void MediaQueue::DropHead() { DropFrame(TakeHead()); }

void MediaQueue::DropFrame(std::unique_ptr<MediaFrame> frame) {
    frame.reset();
    PostResultToCallbacks(this, downstreamListeners, Value(ControlCode::FrameDropped));
}

bool MediaQueue::Refuse() {
    PostResultToCallbacks(this, downstreamListeners, Value(ControlCode::FrameDropped));
    awaitingKeyFrame = true;
    return false;
}

std::unique_ptr<MediaFrame> MediaQueue::Pop() {
    std::lock_guard lock(mutex);
    if (count == 0) return nullptr;
    std::unique_ptr<MediaFrame> frame = TakeHead();
    if (frame->timing) frame->timing->dequeued = clock();
    return frame;
}

void MediaQueue::Flush() {
    std::lock_guard lock(mutex);
    while (count > 0) TakeHead();
}
