#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "camera/CameraDriver.h"
#include "eventloop/ProxyMessage.h"

class NetworkThread;
class ThreadProxy;

/// Owns every camera driver of the run; actions on all of them arrive as proxy messages.
class CameraDriverManager : public ThreadProxyClient {
public:
    static constexpr int32_t kStartAll = 2;

    /// Registers itself with the thread's proxy.
    explicit CameraDriverManager(NetworkThread* thread);
    ~CameraDriverManager() override;

    int HandleMessage(const void* payload, size_t size) override;

    CameraDriver* FindDriver(std::string_view host) const;
    /// Takes the driver (already registered with the proxy); enables it at once after StartAll.
    CameraDriver* AddDriver(std::unique_ptr<CameraDriver> driver);
    /// Posts StartAll to this manager (from any thread).
    bool PostStartAll();

    int ClientIndex() const { return clientIndex; }
    bool Started() const { return started; }
    const std::vector<std::unique_ptr<CameraDriver>>& Drivers() const { return drivers; }

private:
    std::vector<std::unique_ptr<CameraDriver>> drivers;
    ThreadProxy* proxy;
    int32_t clientIndex;
    bool started = false;
};
