#pragma once

#include <cstddef>
#include <cstdint>

class NetworkThread;

/// The record that carries a call into the network thread, kind first.
struct ProxyMessage {
    int32_t kind = 0;
    uint32_t objectGeneration = 0;  // stamped by the proxy when posted (ProxyTargets)
    NetworkThread* thread = nullptr;
    void* object = nullptr;
    void* arg = nullptr;  // callback argument
    int32_t code = 0;
    uint32_t argGeneration = 0;  // likewise, for `arg`
};

/// Message kinds handled by the network thread (client index 0).
enum class ProxyKind : int32_t {
    None = 0,
    BeginShutdown = 1,
    StopLoop = 2,
    AddSession = 3,
    InvokeCallback = 7,
    InvokeResultCallback = 8,
};

const char* Name(ProxyKind kind);

/// A proxy client: the network thread, the camera driver manager and every camera driver.
class ThreadProxyClient {
public:
    virtual ~ThreadProxyClient() = default;
    /// Returns 1 when the message was handled, 0 when its kind is not one of this client's.
    virtual int HandleMessage(const void* payload, size_t size) = 0;
};
