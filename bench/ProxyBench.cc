// Throughput of the thread proxy: messages posted from a second thread and dispatched on the
// network loop, end to end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "eventloop/NetworkThread.h"
#include "eventloop/ThreadProxy.h"

namespace {

// Posts batches of messages from the benchmark thread while a second thread runs the network loop,
// and times each batch until its last message is handled. The two sides meet in an atomic count
// that the client raises and the benchmark polls. Teardown is a chain: BeginShutdown is posted,
// the observer answers ShutdownFinished with StopLoop, and Run can then return.
class CountingClient : public ThreadProxyClient {
public:
    int HandleMessage(const void*, size_t) override {
        // Pairs with the acquire load in the benchmark's wait loop.
        handled.fetch_add(1, std::memory_order_release);
        return 1;
    }
    std::atomic<uint64_t> handled{0};
};

int StopOnShutdown(void* thread, int code) {
    if (code == static_cast<int>(LoopEvent::ShutdownFinished))
        static_cast<NetworkThread*>(thread)->PostToSelf(ProxyKind::StopLoop);
    return 0;
}

void BM_ProxyPostToDispatch(benchmark::State& state) {
    const auto batch = static_cast<uint64_t>(state.range(0));
    NetworkThread thread;
    CountingClient client;
    const auto index = static_cast<uint32_t>(thread.Proxy()->Register(&client));
    ResultCodePlainCallback observer(&StopOnShutdown);
    thread.SetObserver(&observer);
    std::atomic<bool> returned{false};
    std::thread loop([&] {
        thread.Run();
        returned = true;
    });

    ProxyMessage message;
    message.kind = 1;
    // Running total, because the client's count is never reset: with batches of 1000, the third
    // iteration waits for 3000.
    uint64_t target = 0;
    for (auto _ : state) {
        target += batch;
        for (uint64_t i = 0; i < batch; ++i) thread.Proxy()->Post(index, message);
        // Bounded: a lost message would show as a stall, not a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (client.handled.load(std::memory_order_acquire) < target) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::fprintf(stderr, "messages lost: %llu of %llu\n",
                             static_cast<unsigned long long>(client.handled.load()),
                             static_cast<unsigned long long>(target));
                std::abort();
            }
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(target));

    thread.PostToSelf(ProxyKind::BeginShutdown);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polled before join, which has no timeout of its own, so a stuck loop aborts after 10
    // seconds.
    while (!returned) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "network loop did not stop\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loop.join();
    // The observer is declared after the thread object and so destroyed first; clear the pointer
    // before that.
    thread.SetObserver(nullptr);
}

}  // namespace

BENCHMARK(BM_ProxyPostToDispatch)->Arg(1)->Arg(1000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMicrosecond);
