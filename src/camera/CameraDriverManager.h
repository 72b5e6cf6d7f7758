#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "camera/CameraDriver.h"
#include "eventloop/ProxyMessage.h"

class NetworkThread;
class ThreadProxy;

/// Owns every camera driver of the run. A client of the proxy like every driver; it takes no
/// message kind.
class CameraDriverManager : public ThreadProxyClient {
public:
    /// Registers itself with the thread's proxy.
    explicit CameraDriverManager(NetworkThread* thread);
    ~CameraDriverManager() override;

    int HandleMessage(const void* payload, size_t size) override;

    CameraDriver* FindDriver(std::string_view host) const;
    /// Takes the driver (already registered with the proxy).
    CameraDriver* AddDriver(std::unique_ptr<CameraDriver> driver);

    int ClientIndex() const { return clientIndex; }
    const std::vector<std::unique_ptr<CameraDriver>>& Drivers() const { return drivers; }

private:
    std::vector<std::unique_ptr<CameraDriver>> drivers;
    ThreadProxy* proxy;
    int32_t clientIndex;
};
