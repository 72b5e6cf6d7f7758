#pragma once

#include <string>

#include "eventloop/ProxyMessage.h"

class NetworkThread;

/// The per-device object: address, credentials, and a client of the thread proxy.
class DeviceDriver : public ThreadProxyClient {
public:
    DeviceDriver(std::string host, std::string user, std::string password, NetworkThread* thread)
        : host(std::move(host)), user(std::move(user)), password(std::move(password)), thread(thread) {}
    ~DeviceDriver() override = default;

    /// A driver takes no message kind.
    int HandleMessage(const void*, size_t) override { return 0; }

    const std::string& Host() const { return host; }
    const std::string& User() const { return user; }
    const std::string& Password() const { return password; }
    NetworkThread* Thread() const { return thread; }

protected:
    std::string host;
    std::string user;
    std::string password;
    NetworkThread* thread;
};
