#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "eventloop/Callback.h"
#include "eventloop/ProxyTargets.h"

class MediaFilter;
class MediaFrame;
class NetworkThread;

/// A bounded ring of frames from one producer (a filter) to one consumer, with the control
/// channel between the two. On overflow it sacrifices whole groups of pictures rather than
/// leave a decoder with predicted frames whose reference is gone. Capacity 0 makes an
/// event-only channel.
///
/// Producers create queues with MediaFilter::CreateOutputQueue; the consumer owns the queue and
/// must detach it with the producer's RemoveOutputQueue, on the network thread, before it
/// destroys it.
class MediaQueue {
public:
    using Clock = timespec (*)();

    /// Notifications go through `thread`'s proxy; `upstream` (may be null) is the producer's
    /// request handler.
    MediaQueue(uint32_t capacity, NetworkThread* thread, ResultCodeCallback* upstream = nullptr);
    virtual ~MediaQueue();
    MediaQueue(const MediaQueue&) = delete;
    MediaQueue& operator=(const MediaQueue&) = delete;

    /// Any thread. True: the queue took the frame and `frame` is empty. False: the frame was
    /// refused and `frame` still holds it.
    virtual bool Push(std::unique_ptr<MediaFrame>& frame);

    /// Any thread. The oldest frame, or null when the queue is empty.
    std::unique_ptr<MediaFrame> Pop();
    /// Any thread. Destroys every queued frame without announcing it.
    void Flush();

    uint32_t Capacity() const { return capacity; }
    uint32_t Count() const;
    int32_t KeyFrameCount() const;
    bool AwaitingKeyFrame() const;
    NetworkThread* Thread() const { return thread; }
    /// The filter that still lists this queue as an output, or null once detached.
    MediaFilter* Producer() const { return producer; }
    /// Stamps playout, enqueue and dequeue times; CLOCK_MONOTONIC unless a test injects one.
    void SetClock(Clock clock) { this->clock = clock; }

    // Set by the producer when it announces Stopped/Started and Interrupted/Resumed.
    bool stopped = true;
    bool interrupted = false;
    /// When false, frames of size 0 are refused silently.
    bool acceptEmpty = false;

    // Filled while the graph is wired, later changed only on the network thread; entries are
    // overwritten with null rather than erased so that a posted index never shifts.
    std::vector<ResultCodeCallback*> upstreamListeners;
    std::vector<ResultCodeCallback*> downstreamListeners;
    /// Called synchronously, on the pushing thread, after each frame that was queued.
    std::vector<Callback*> readyCallbacks;

private:
    // Messages posted about a queue that is gone by then are dropped.
    ProxyTarget proxyTarget{this};
    friend class MediaFilter;

    bool Full() const { return slots[writeIndex] != nullptr; }
    /// Drops until the head is a key frame, then keeps only the key frames behind it.
    void MakeRoomForKeyFrame();
    void DropHead();
    void DropFrame(std::unique_ptr<MediaFrame> frame);
    std::unique_ptr<MediaFrame> TakeHead();
    bool Refuse();

    const uint32_t capacity;
    NetworkThread* const thread;
    MediaFilter* producer = nullptr;
    Clock clock;

    mutable std::mutex mutex;
    // Guarded by mutex: the ring, its indices and the overflow state.
    std::vector<std::unique_ptr<MediaFrame>> slots;
    uint32_t writeIndex = 0;
    uint32_t readIndex = 0;
    uint32_t count = 0;
    int32_t keyFrameCount = 0;
    bool awaitingKeyFrame = false;
};

/// Posts one InvokeResultCallback message per non-null callback in `list`, in order, to the
/// queue's thread: each later runs there as Call(queue, code), never inside this call.
void PostResultToCallbacks(MediaQueue* queue, const std::vector<ResultCodeCallback*>& list, int code);
