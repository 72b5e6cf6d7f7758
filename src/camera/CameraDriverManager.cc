#include "camera/CameraDriverManager.h"

#include "eventloop/NetworkThread.h"
#include "eventloop/ThreadProxy.h"

#include <cstring>

CameraDriverManager::CameraDriverManager(NetworkThread* thread)
    : proxy(thread->Proxy()), clientIndex(proxy->Register(this)) {}

CameraDriverManager::~CameraDriverManager() = default;

int CameraDriverManager::HandleMessage(const void* payload, size_t size) {
    if (size != sizeof(ProxyMessage)) return 0;
    ProxyMessage message;
    std::memcpy(&message, payload, sizeof message);
    if (message.kind != kStartAll) return 0;
    if (!started) {
        for (auto& driver : drivers) driver->Enable();
        started = true;
    }
    return 1;
}

CameraDriver* CameraDriverManager::FindDriver(std::string_view host) const {
    for (auto& driver : drivers)
        if (driver->Host() == host) return driver.get();
    return nullptr;
}

CameraDriver* CameraDriverManager::AddDriver(std::unique_ptr<CameraDriver> driver) {
    drivers.push_back(std::move(driver));
    if (started) drivers.back()->Enable();
    return drivers.back().get();
}

bool CameraDriverManager::PostStartAll() {
    ProxyMessage message;
    message.kind = kStartAll;
    return proxy->Post(static_cast<uint32_t>(clientIndex), message);
}
