#include "eventloop/ThreadProxy.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "eventloop/NetworkThread.h"
#include "eventloop/ProxyTargets.h"

ThreadProxy::ThreadProxy(NetworkThread* thread) : thread(thread), receiveCallback(this, &ThreadProxy::Receive) {
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) throw ThreadProxyException();
    thread->WatchSocket(wakeFd, &receiveCallback);
}

ThreadProxy::~ThreadProxy() {
    thread->UnwatchSocket(wakeFd);
    close(wakeFd);
}

int ThreadProxy::Register(ThreadProxyClient* client) {
    clients.push_back(client);
    return static_cast<int>(clients.size()) - 1;
}

bool ThreadProxy::Post(uint32_t clientIndex, const ProxyMessage& message) {
    // What the pointers are now; the receiver drops the message if that has changed.
    ProxyMessage stamped = message;
    stamped.objectGeneration = ProxyTargets::GenerationOf(message.object);
    stamped.argGeneration = ProxyTargets::GenerationOf(message.arg);
    const Envelope envelope{clientIndex, stamped};
    bool wasEmpty;
    try {
        std::lock_guard lock(mutex);
        wasEmpty = pending.empty();
        pending.push_back(envelope);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Only the transition to non-empty needs a wake-up: Receive drains the counter before it
    // takes the queue, so a later transition always finds the counter at zero and raises it.
    if (wasEmpty) Wake();
    return true;
}

void ThreadProxy::Wake() {
    const uint64_t one = 1;
    while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool ThreadProxy::HasPending() {
    std::lock_guard lock(mutex);
    return !pending.empty() || !batch.empty();
}

int ThreadProxy::Receive(void* /*watch*/) {
    uint64_t counter = 0;
    while (read(wakeFd, &counter, sizeof counter) < 0 && errno == EINTR) {
    }
    size_t count;
    {
        std::lock_guard lock(mutex);
        if (batch.empty())
            batch.swap(pending);
        else
            batch.insert(batch.end(), pending.begin(), pending.end());
        pending.clear();
        count = batch.size();
    }
    // Only what was queued when this call began: a message a handler posts runs in a later
    // iteration, never inside the handler that posted it.
    int handled = 0;
    for (size_t i = 0; i < count; ++i) {
        const Envelope envelope = batch.front();
        batch.pop_front();
        if (envelope.clientIndex >= clients.size() || clients[envelope.clientIndex] == nullptr) continue;
        try {
            clients[envelope.clientIndex]->HandleMessage(&envelope.message, sizeof envelope.message);
        } catch (...) {
            // The loop drops the rest of this iteration; what is left of the batch must still
            // run, first, in a later one.
            ++dispatched;
            if (!batch.empty()) Wake();
            throw;
        }
        ++dispatched;
        ++handled;
    }
    return handled;
}
