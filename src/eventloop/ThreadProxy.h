#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "eventloop/Callback.h"
#include "eventloop/ProxyMessage.h"

class NetworkThread;

/// Thrown when the proxy cannot be set up.
class ThreadProxyException : public std::exception {
public:
    const char* what() const noexcept override { return "thread proxy set-up failed"; }
};

/// The only way into the network thread from outside it, and the way objects on the network
/// thread defer work to a later iteration. Messages are addressed to a registered client by
/// index and handed to it on the network thread in posting order, never inside Post.
///
/// Messages travel through an in-process queue under a mutex, with an eventfd that the loop
/// watches: unlike loopback datagrams, a full receive buffer can never silently drop one.
class ThreadProxy {
public:
    /// Creates the wake-up descriptor and watches it on `thread`; throws ThreadProxyException.
    explicit ThreadProxy(NetworkThread* thread);
    ~ThreadProxy();
    ThreadProxy(const ThreadProxy&) = delete;
    ThreadProxy& operator=(const ThreadProxy&) = delete;

    /// Appends a client; returns its index. Main thread, before the network thread runs.
    int Register(ThreadProxyClient* client);
    /// Any thread. True when the message was queued.
    bool Post(uint32_t clientIndex, const ProxyMessage& message);
    /// Watch callback on the network thread: hands every message queued so far to its client.
    int Receive(void* watch);
    /// Messages handed to a client so far (network thread).
    uint64_t Dispatched() const { return dispatched; }
    size_t ClientCount() const { return clients.size(); }
    /// Network thread. True while a message waits that no Receive has handed out yet.
    bool HasPending();
    int WakeDescriptor() const { return wakeFd; }

private:
    struct Envelope {
        uint32_t clientIndex = 0;
        ProxyMessage message;
    };

    void Wake();

    NetworkThread* thread;
    int wakeFd = -1;
    MethodCallback<ThreadProxy> receiveCallback;
    std::vector<ThreadProxyClient*> clients;
    uint64_t dispatched = 0;

    std::mutex mutex;
    std::deque<Envelope> pending;  // guarded by mutex
    std::deque<Envelope> batch;    // network thread only
};
