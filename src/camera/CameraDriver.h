#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera/DeviceDriver.h"
#include "eventloop/Callback.h"

class InputFilter;
class MediaQueue;

/// One camera address for the whole run: its credentials, its RTSP port and the register of
/// shared inputs, so that jobs asking the camera for the same URL share one session.
class CameraDriver : public DeviceDriver {
public:
    static constexpr int32_t kDefaultRtspPort = 554;

    /// One register entry. The driver owns the filter and the filter's notification queue for
    /// its whole life: jobs keep pointing at a filter after it shut down.
    struct SharedInput {
        std::unique_ptr<InputFilter> filter;
        std::string url;
        std::unique_ptr<MediaQueue> notificationQueue;
        /// Its last job is ending for good: a job made from now on gets an input of its own, so
        /// that the stop under way neither ends it nor hands it the old stream's counts.
        bool retired = false;
        /// Its ShutDown has come and its notification queue is off the filter: nothing more
        /// comes from it.
        bool detached = false;
    };

    CameraDriver(std::string host, std::string user, std::string password, NetworkThread* thread);
    ~CameraDriver() override;

    /// The entry of `url` whose filter has neither shut down nor been retired.
    SharedInput* FindSharedInput(const std::string& url);
    /// No later job shares `filter`; it winds down with the jobs it has.
    void RetireSharedInput(const InputFilter* filter);
    /// Appends an entry; the caller has put InputEventHandler() into the queue's listeners.
    SharedInput& AddSharedInput(std::unique_ptr<InputFilter> filter, std::string url,
                                std::unique_ptr<MediaQueue> notificationQueue);
    /// Frees the entries that were retired and are detached, unless `inUse` says a job still
    /// points at the filter, so that a monitor whose targets come and go for weeks does not
    /// keep every input it ever made. Entries that FindSharedInput and AddSharedInput gave
    /// before may move. Returns how many went.
    size_t DropRetiredInputs(const std::function<bool(const InputFilter*)>& inUse);
    /// On ShutDown of a shared filter: detach its notification queue; no job finds it again.
    int OnSharedInputEvent(void* queue, int code);
    ResultCodeCallback* InputEventHandler() { return &inputEventHandler; }
    /// Entries whose filter has not shut down.
    size_t SharedInputCount() const;

    int32_t rtspPort = kDefaultRtspPort;

private:
    std::vector<SharedInput> sharedInputs;
    ResultCodeMethodCallback<CameraDriver> inputEventHandler;
};
