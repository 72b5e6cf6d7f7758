#include "camera/CameraDriver.h"

#include "media/ControlCode.h"
#include "media/InputFilter.h"
#include "media/MediaQueue.h"

CameraDriver::CameraDriver(std::string host, std::string user, std::string password, NetworkThread* thread)
    : DeviceDriver(std::move(host), std::move(user), std::move(password), thread),
      inputEventHandler(this, &CameraDriver::OnSharedInputEvent) {}

CameraDriver::~CameraDriver() {
    // A filter's destruction detaches its output queues; the notification queues go after it.
    for (auto* list : {&sharedInputs, &retiredInputs}) {
        for (auto& input : *list) {
            input.filter.reset();
            input.notificationQueue.reset();
        }
    }
}

CameraDriver::SharedInput* CameraDriver::FindSharedInput(const std::string& url) {
    for (auto& input : sharedInputs)
        if (input.url == url) return &input;
    return nullptr;
}

CameraDriver::SharedInput& CameraDriver::AddSharedInput(std::unique_ptr<InputFilter> filter, std::string url,
                                                        std::unique_ptr<MediaQueue> notificationQueue) {
    sharedInputs.push_back({std::move(filter), std::move(url), std::move(notificationQueue)});
    return sharedInputs.back();
}

int CameraDriver::OnSharedInputEvent(void* queue, int code) {
    if (code != static_cast<int>(ControlCode::ShutDown)) return 0;
    for (auto it = sharedInputs.begin(); it != sharedInputs.end(); ++it) {
        if (it->notificationQueue.get() != queue) continue;
        it->filter->RemoveOutputQueue(it->notificationQueue.get());
        retiredInputs.push_back(std::move(*it));
        sharedInputs.erase(it);
        break;
    }
    return 0;
}
