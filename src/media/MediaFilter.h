#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "eventloop/Callback.h"
#include "rtp/FrameSink.h"

class MediaFrame;
class MediaQueue;
class NetworkThread;

/// States of a filter. The state Stopped and the event ControlCode::Stopped share a name only.
enum class FilterState : int32_t {
    Stopped = 1,
    Running = 2,
    Held = 3,
};

const char* Name(FilterState state);

/// A node of the media graph: fans frames out to its output queues, consumes frames from its
/// input queues, and answers the control protocol. Every handler runs on the network thread;
/// requests and events arrive as thread-proxy messages, so a filter needs no lock.
class MediaFilter : public FrameSink {
public:
    explicit MediaFilter(NetworkThread* thread);
    ~MediaFilter() override;
    MediaFilter(const MediaFilter&) = delete;
    MediaFilter& operator=(const MediaFilter&) = delete;

    /// Consumes `queue` and owns it from now on.
    virtual bool AddInput(std::unique_ptr<MediaQueue> queue);
    /// A queue fed by this filter; the caller (its consumer) owns it and must hand it back
    /// through RemoveOutputQueue before destroying it.
    virtual std::unique_ptr<MediaQueue> CreateOutputQueue(uint32_t capacity);
    // Any thread: these only post a request to this filter itself. False without output queues.
    virtual bool Start();
    virtual bool Stop();
    virtual bool Release();
    virtual void OnFrameReady(MediaQueue* queue);
    virtual void OnEvent(MediaQueue* from, int code);
    virtual void OnRequest(MediaQueue* from, int code);
    virtual void Shutdown();

    /// Entry for the producers inside the filter (the parsers); takes the frame.
    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override;
    /// Posts `code` to the consumers of every output queue; queue flags are left alone.
    void NotifyOutputs(int code) override;
    /// Fan-out: a copy to every output queue but the last, which is offered the frame itself.
    void DeliverFrame(std::unique_ptr<MediaFrame> frame);
    /// Detaches an output queue without destroying it; null when it is not one of ours.
    MediaQueue* RemoveOutputQueue(MediaQueue* queue);
    void MarkStopped();

    FilterState State() const { return state; }
    bool IsShutDown() const { return shutDown; }
    bool Interrupted() const { return interrupted; }
    NetworkThread* Thread() const { return thread; }
    const std::vector<MediaQueue*>& OutputQueues() const { return outputQueues; }
    size_t InputQueueCount() const { return inputQueues.size(); }

protected:
    /// Posts a request to this filter itself through the first output queue.
    bool PostRequestToSelf(int code);
    /// Posts `code` to every output queue whose `interrupted` flag differs from `set`,
    /// flipping the flag.
    void SetQueuesInterrupted(bool set, int code);
    /// Clears `stopped` on every stopped output queue and announces Started to it.
    void AnnounceStarted();
    /// Sets `stopped` on every output queue and announces Stopped to it.
    void AnnounceStopped();
    /// Clears `interrupted` and tells the interrupted queues that data flows again.
    void Resume();
    void FlushOutputs();

    FilterState state = FilterState::Stopped;
    bool interrupted = false;
    bool shutDown = false;

private:
    int HandleEvent(void* queue, int code);
    int HandleRequest(void* queue, int code);
    int HandleFrameReady(void* queue);

    ResultCodeMethodCallback<MediaFilter> eventHandler;
    ResultCodeMethodCallback<MediaFilter> requestHandler;
    MethodCallback<MediaFilter> frameReadyHandler;
    NetworkThread* thread;
    std::vector<std::unique_ptr<MediaQueue>> inputQueues;
    std::vector<MediaQueue*> outputQueues;
};
