/*
 * Links media producers and consumers through queues. The consuming filter owns a queue, while the
 * producing filter keeps a plain pointer to it, so either side unlinks itself before it goes.
 * Frames popped from an input or submitted by a subclass are pushed to the outputs. Requests are
 * posted on towards the producers and events towards the consumers. Start and Release only post a
 * request, and the state follows later, when Started or Stopped arrives as an event.
 */
#include "media/MediaFilter.h"

#include <algorithm>

#include "media/ControlCode.h"
#include "media/MediaQueue.h"
#include "rtp/MediaFrame.h"

namespace {

// Nulls the first match instead of erasing it, so the list keeps its length and the other entries
// their positions. A missing entry is no error.
template <class T>
void ForgetFirst(std::vector<T*>& list, const T* entry) {
    auto it = std::find(list.begin(), list.end(), entry);
    if (it != list.end()) *it = nullptr;
}

}  // namespace

const char* Name(FilterState state) {
    switch (state) {
    case FilterState::Stopped: return "Stopped";
    case FilterState::Running: return "Running";
    case FilterState::Held: return "Held";
    }
    return "unknown";
}

MediaFilter::MediaFilter(NetworkThread* thread)
    : eventHandler(this, &MediaFilter::HandleEvent),
      requestHandler(this, &MediaFilter::HandleRequest),
      frameReadyHandler(this, &MediaFilter::HandleFrameReady),
      thread(thread) {}

MediaFilter::~MediaFilter() {
    for (std::unique_ptr<MediaQueue>& queue : inputQueues) {
        ForgetFirst<Callback>(queue->readyCallbacks, &frameReadyHandler);
        ForgetFirst<ResultCodeCallback>(queue->downstreamListeners, &eventHandler);
        // Its producer must not keep a pointer to a queue destroyed here; nobody is told that
        // a queue about to vanish has stopped.
        if (MediaFilter* producer = queue->Producer()) {
            // With the flag already set, RemoveOutputQueue skips its Stopped event.
            queue->stopped = true;
            producer->RemoveOutputQueue(queue.get());
        }
    }
    inputQueues.clear();
    while (!outputQueues.empty()) RemoveOutputQueue(outputQueues.back());
}

bool MediaFilter::AddInput(std::unique_ptr<MediaQueue> queue) {
    if (!queue) return false;
    queue->readyCallbacks.push_back(&frameReadyHandler);
    queue->downstreamListeners.push_back(&eventHandler);
    queue->acceptEmpty = false;
    inputQueues.push_back(std::move(queue));
    return true;
}

// The caller receives ownership and this filter keeps a plain pointer, which stays listed until
// RemoveOutputQueue takes it out.
std::unique_ptr<MediaQueue> MediaFilter::CreateOutputQueue(uint32_t capacity) {
    auto queue = std::make_unique<MediaQueue>(capacity, thread, &requestHandler);
    queue->producer = this;
    outputQueues.push_back(queue.get());
    return queue;
}

// Uses the first output queue only, so a filter with three outputs posts one request, not three.
// Without outputs there is nothing to post through, and the result is false.
bool MediaFilter::PostRequestToSelf(int code) {
    if (outputQueues.empty()) return false;
    // Through the queue, so that the request runs later, on the network thread.
    MediaQueue* first = outputQueues.front();
    PostResultToCallbacks(first, first->upstreamListeners, code);
    return true;
}

bool MediaFilter::Start() { return PostRequestToSelf(Value(ControlCode::Start)); }

bool MediaFilter::Stop() {
    if (outputQueues.empty()) return false;
    // A filter that is already stopped sends no request upstream; it answers its consumers with
    // Stopped directly.
    if (state == FilterState::Stopped) {
        NotifyOutputs(Value(ControlCode::Stopped));
        return true;
    }
    return PostRequestToSelf(Value(ControlCode::Stop));
}

bool MediaFilter::Release() { return PostRequestToSelf(Value(ControlCode::Release)); }

void MediaFilter::OnFrameReady(MediaQueue* queue) {
    if (queue == nullptr) return;
    // Takes at most one frame per call; an empty queue delivers nothing. Unlike SubmitFrame, this
    // path does not check the state.
    if (std::unique_ptr<MediaFrame> frame = queue->Pop()) DeliverFrame(std::move(frame));
}

void MediaFilter::OnEvent(MediaQueue* from, int code) {
    if (from == nullptr) return;
    switch (static_cast<ControlCode>(code)) {
    case ControlCode::Stopped:
        if (state != FilterState::Stopped) MarkStopped();
        break;
    case ControlCode::Started:
        // A repeated Started is ignored. On a real start the outputs are flushed before the state
        // changes, so frames left from an earlier run do not reach consumers as new ones.
        if (state == FilterState::Stopped) {
            FlushOutputs();
            state = FilterState::Running;
            AnnounceStarted();
        }
        break;
    case ControlCode::Interrupted: break;
    case ControlCode::ShutDown:
        if (!shutDown) Shutdown();
        break;
    // Other codes pass through unchanged: FrameDropped from one input is posted to the listeners
    // of every output.
    default: NotifyOutputs(code); break;
    }
}

// Passes the request one step upstream through every input queue. A filter without inputs does
// nothing here, so a source has to override this to act on requests.
void MediaFilter::OnRequest(MediaQueue* from, int code) {
    if (from == nullptr) return;
    for (std::unique_ptr<MediaQueue>& queue : inputQueues)
        PostResultToCallbacks(queue.get(), queue->upstreamListeners, code);
}

// Stopped is posted before ShutDown, and only if the filter was not stopped yet. The shutDown flag
// keeps a later ShutDown event from running this again.
void MediaFilter::Shutdown() {
    for (std::unique_ptr<MediaQueue>& queue : inputQueues) queue->Flush();
    if (state != FilterState::Stopped) MarkStopped();
    shutDown = true;
    NotifyOutputs(Value(ControlCode::ShutDown));
}

void MediaFilter::SubmitFrame(std::unique_ptr<MediaFrame> frame) {
    if (!frame) return;
    // An empty frame is reported in any state, but frames are delivered only while running.
    if (frame->Size() == 0) NotifyOutputs(Value(ControlCode::EmptyFrame));
    if (state == FilterState::Running) DeliverFrame(std::move(frame));
}

void MediaFilter::NotifyOutputs(int code) {
    for (MediaQueue* queue : outputQueues) PostResultToCallbacks(queue, queue->downstreamListeners, code);
}

void MediaFilter::DeliverFrame(std::unique_ptr<MediaFrame> frame) {
    if (!frame || outputQueues.empty()) return;
    // The first frame with data ends an interruption, and Resumed is posted before that frame is
    // pushed. Empty frames leave the interruption in place.
    if (interrupted && frame->Size() != 0) Resume();

    // A push runs the consumer's ready callbacks at once; walk by index so that a consumer
    // changing the list cannot invalidate the walk.
    std::unique_ptr<MediaFrame> spare;
    for (size_t i = 0; i < outputQueues.size(); ++i) {
        MediaQueue* queue = outputQueues[i];
        if (queue->Capacity() == 0) continue;
        if (i + 1 == outputQueues.size()) {
            queue->Push(frame);
            break;
        }
        // The last queue is offered the original and earlier ones a clone. With three open queues,
        // the second reuses the first's clone if that queue did not take it, otherwise a new clone
        // is made; the third gets the frame itself.
        if (!spare) spare = frame->Clone();
        queue->Push(spare);
    }
    // Whatever no queue took (the spare copy, the frame itself) is destroyed here.
}

// Unlinks the queue without destroying it, as the consumer owns it. Returns null when the queue is
// not an output of this filter.
MediaQueue* MediaFilter::RemoveOutputQueue(MediaQueue* queue) {
    auto it = std::find(outputQueues.begin(), outputQueues.end(), queue);
    if (it == outputQueues.end()) return nullptr;
    if (!queue->stopped) {
        queue->stopped = true;
        PostResultToCallbacks(queue, queue->downstreamListeners, Value(ControlCode::Stopped));
    }
    // Requests posted on this queue from now on no longer find this filter's handler.
    ForgetFirst<ResultCodeCallback>(queue->upstreamListeners, &requestHandler);
    queue->producer = nullptr;
    outputQueues.erase(it);
    return queue;
}

void MediaFilter::MarkStopped() {
    state = FilterState::Stopped;
    AnnounceStopped();
}

// Posts to every output whatever its stopped flag says, whereas AnnounceStarted posts only to
// queues marked stopped.
void MediaFilter::AnnounceStopped() {
    for (MediaQueue* queue : outputQueues) {
        queue->stopped = true;
        PostResultToCallbacks(queue, queue->downstreamListeners, Value(ControlCode::Stopped));
    }
}

void MediaFilter::AnnounceStarted() {
    for (MediaQueue* queue : outputQueues) {
        if (queue->stopped) {
            queue->stopped = false;
            PostResultToCallbacks(queue, queue->downstreamListeners, Value(ControlCode::Started));
        }
    }
}

void MediaFilter::SetQueuesInterrupted(bool set, int code) {
    for (MediaQueue* queue : outputQueues) {
        // Compares per queue, so listeners hear only of changes: if one of two queues is already
        // interrupted, setting the flag posts the code for the other alone.
        if (queue->interrupted != set) {
            queue->interrupted = set;
            PostResultToCallbacks(queue, queue->downstreamListeners, code);
        }
    }
}

void MediaFilter::Resume() {
    // Once cleared, this flag keeps DeliverFrame from calling here again for each following frame.
    interrupted = false;
    SetQueuesInterrupted(false, Value(ControlCode::Resumed));
}

void MediaFilter::FlushOutputs() {
    for (MediaQueue* queue : outputQueues) queue->Flush();
}

// The argument must have been a MediaQueue pointer, as the cast checks nothing. Null passes
// through and is ignored by OnEvent; the other two handlers work the same way.
int MediaFilter::HandleEvent(void* queue, int code) {
    OnEvent(static_cast<MediaQueue*>(queue), code);
    return 0;
}

int MediaFilter::HandleRequest(void* queue, int code) {
    OnRequest(static_cast<MediaQueue*>(queue), code);
    return 0;
}

int MediaFilter::HandleFrameReady(void* queue) {
    OnFrameReady(static_cast<MediaQueue*>(queue));
    return 0;
}
