/*
 * Registers with the thread's proxy and holds the drivers, found by exact host text in the order
 * added.
 */
#include "camera/CameraDriverManager.h"

#include "eventloop/NetworkThread.h"
#include "eventloop/ThreadProxy.h"

CameraDriverManager::CameraDriverManager(NetworkThread* thread)
    : proxy(thread->Proxy()), clientIndex(proxy->Register(this)) {}

CameraDriverManager::~CameraDriverManager() = default;

int CameraDriverManager::HandleMessage(const void*, size_t) { return 0; }

CameraDriver* CameraDriverManager::FindDriver(std::string_view host) const {
    for (auto& driver : drivers)
        if (driver->Host() == host) return driver.get();
    return nullptr;
}

CameraDriver* CameraDriverManager::AddDriver(std::unique_ptr<CameraDriver> driver) {
    // Growth of the vector moves only the owning pointers, so driver addresses handed out earlier
    // stay valid.
    drivers.push_back(std::move(driver));
    return drivers.back().get();
}
