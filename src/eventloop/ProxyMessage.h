#pragma once

#include <cstddef>
#include <cstdint>

class NetworkThread;

/// The fixed 40-byte record that carries a call into the network thread, kind first.
struct ProxyMessage {
    int32_t kind = 0;
    uint32_t objectGeneration = 0;  // stamped by the proxy when posted (ProxyTargets)
    NetworkThread* thread = nullptr;
    void* object = nullptr;
    void* arg = nullptr;  // callback argument, or an int32 result code for kinds 9 and 10
    int32_t code = 0;
    uint32_t argGeneration = 0;  // likewise, for `arg`
};
static_assert(sizeof(ProxyMessage) == 40, "proxy messages are 40 bytes");

/// Message kinds handled by the network thread (client index 0).
enum class ProxyKind : int32_t {
    None = 0,
    BeginShutdown = 1,
    StopLoop = 2,
    AddSession = 3,
    RemoveSession = 4,
    InvokeCallback = 7,
    InvokeResultCallback = 8,
    NotifyUpstream = 9,
    NotifyDownstream = 10,
    InvokeCallbackOnce = 11,
    InvokeResultCallbackOnce = 12,
};

const char* Name(ProxyKind kind);

/// A proxy client: the network thread, the camera driver manager and every camera driver.
class ThreadProxyClient {
public:
    virtual ~ThreadProxyClient() = default;
    /// Returns 1 when the message was handled, 0 when its kind is not one of this client's.
    virtual int HandleMessage(const void* payload, size_t size) = 0;
};
