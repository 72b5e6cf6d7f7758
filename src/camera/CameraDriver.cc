/*
 * Keeps a camera's register of shared inputs, from being findable by URL to being freed.
 * Retirement and the filter's ShutDown event each set a flag, in either order, and
 * DropRetiredInputs erases an entry only once both are set and no job uses its filter.
 */
#include "camera/CameraDriver.h"

#include <algorithm>

#include "media/ControlCode.h"
#include "media/InputFilter.h"
#include "media/MediaQueue.h"

CameraDriver::CameraDriver(std::string host, std::string user, std::string password, NetworkThread* thread)
    : DeviceDriver(std::move(host), std::move(user), std::move(password), thread),
      inputEventHandler(this, &CameraDriver::OnSharedInputEvent) {}

CameraDriver::~CameraDriver() {
    // A filter's destruction detaches its output queues; the notification queues go after it.
    for (auto& input : sharedInputs) {
        input.filter.reset();
        input.notificationQueue.reset();
    }
}

CameraDriver::SharedInput* CameraDriver::FindSharedInput(const std::string& url) {
    // The retired flag is tested apart from shutdown because a retiring filter may still be
    // running.
    for (auto& input : sharedInputs)
        if (input.url == url && !input.retired && !input.filter->IsShutDown()) return &input;
    return nullptr;
}

void CameraDriver::RetireSharedInput(const InputFilter* filter) {
    for (auto& input : sharedInputs)
        if (input.filter.get() == filter) input.retired = true;
}

// Retired inputs count here until their filter shuts down, although FindSharedInput already skips
// them.
size_t CameraDriver::SharedInputCount() const {
    return static_cast<size_t>(std::count_if(sharedInputs.begin(), sharedInputs.end(),
                                             [](const SharedInput& input) { return !input.filter->IsShutDown(); }));
}

CameraDriver::SharedInput& CameraDriver::AddSharedInput(std::unique_ptr<InputFilter> filter, std::string url,
                                                        std::unique_ptr<MediaQueue> notificationQueue) {
    sharedInputs.push_back({std::move(filter), std::move(url), std::move(notificationQueue)});
    // The reference lasts only until the vector next grows or is compacted.
    return sharedInputs.back();
}

int CameraDriver::OnSharedInputEvent(void* queue, int code) {
    if (code != static_cast<int>(ControlCode::ShutDown)) return 0;
    for (auto& input : sharedInputs) {
        if (input.notificationQueue.get() != queue) continue;
        // Only the link is cut here; both objects stay alive until DropRetiredInputs or the
        // destructor.
        input.filter->RemoveOutputQueue(input.notificationQueue.get());
        input.detached = true;
    }
    return 0;
}

size_t CameraDriver::DropRetiredInputs(const std::function<bool(const InputFilter*)>& inUse) {
    const size_t before = sharedInputs.size();
    for (auto& input : sharedInputs) {
        if (!input.retired || !input.detached || !input.filter->IsShutDown() || inUse(input.filter.get())) continue;
        // The filter first, as in the destructor; an empty entry is taken out below.
        input.filter.reset();
        input.notificationQueue.reset();
    }
    // Emptied entries must go before returning, since the other methods dereference the filter
    // unchecked.
    std::erase_if(sharedInputs, [](const SharedInput& input) { return input.filter == nullptr; });
    return before - sharedInputs.size();
}
