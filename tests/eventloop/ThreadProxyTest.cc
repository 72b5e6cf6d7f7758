#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "eventloop/ThreadProxy.h"
#include "support/FunctionCallback.h"
#include "support/LoopRunner.h"

using namespace std::chrono_literals;

namespace {

// BeginShutdown and StopLoop, which every LoopRunner run adds to the dispatch count.
constexpr uint64_t kShutdownMessages = 2;

ProxyMessage WithCode(int32_t code) {
    ProxyMessage message;
    message.kind = 1;
    message.code = code;
    return message;
}

/// A proxy client that keeps the code of every message it is handed, and checks their order.
class Recorder : public ThreadProxyClient {
public:
    int HandleMessage(const void* payload, size_t size) override {
        ProxyMessage message;
        std::memcpy(&message, payload, sizeof message);
        if (keep) codes.push_back(message.code);
        if (message.code != next) ++outOfOrder;
        next = message.code + 1;
        ++count;
        if (message.code == throwOn) throw std::runtime_error("client failed");
        return 1;
    }

    bool keep = true;
    int32_t throwOn = -1;
    std::vector<int32_t> codes;
    int32_t next = 0;
    uint64_t count = 0;
    uint64_t outOfOrder = 0;
};

class ThreadProxyTest : public ::testing::Test {
protected:
    ThreadProxy& Proxy() { return *thread.Proxy(); }
    uint32_t Register(Recorder& client) { return static_cast<uint32_t>(Proxy().Register(&client)); }

    NetworkThread thread;
    LoopRunner loop{thread};
};

}  // namespace

TEST_F(ThreadProxyTest, NetworkThreadIsClientZero) {
    EXPECT_EQ(thread.ProxyIndex(), 0);
    EXPECT_EQ(Proxy().ClientCount(), 1u);
}

TEST_F(ThreadProxyTest, MessagesArriveInPostingOrderAndAreCountedOnce) {
    Recorder recorder;
    const uint32_t index = Register(recorder);
    loop.Start();
    for (int32_t code = 0; code < 1000; ++code) EXPECT_TRUE(Proxy().Post(index, WithCode(code)));
    loop.Finish();
    ASSERT_EQ(recorder.codes.size(), 1000u);
    EXPECT_EQ(recorder.outOfOrder, 0u);
    EXPECT_EQ(Proxy().Dispatched(), 1000 + kShutdownMessages);
}

TEST_F(ThreadProxyTest, MessageTheLoopPostsToItselfRunsInALaterIteration) {
    loop.Start();
    bool insideFirst = false;
    uint64_t firstIteration = 0, secondIteration = 0;
    bool secondRanInsideFirst = true;
    EXPECT_TRUE(loop.RunOnLoop([&] {
        insideFirst = true;
        firstIteration = thread.Iterations();
        loop.Post([&] {
            secondRanInsideFirst = insideFirst;
            secondIteration = thread.Iterations();
        });
        insideFirst = false;
    }));
    EXPECT_TRUE(loop.RunOnLoop([] {}));
    loop.Finish();
    EXPECT_FALSE(secondRanInsideFirst);
    EXPECT_GT(secondIteration, firstIteration);
}

TEST_F(ThreadProxyTest, UnknownClientAndUnknownKindAreDropped) {
    Recorder first, second;
    Register(first);
    const uint32_t secondIndex = Register(second);
    ASSERT_EQ(Proxy().ClientCount(), 3u);
    loop.Start();

    const ProxyMessage message = WithCode(5);
    Proxy().Post(7, message);  // no client 7 of 3: dropped, not counted
    ProxyMessage unknown;
    unknown.kind = 13;
    Proxy().Post(0, unknown);  // handed over, ignored by the thread
    Proxy().Post(secondIndex, message);
    loop.Finish();

    EXPECT_TRUE(first.codes.empty());
    EXPECT_EQ(second.codes, std::vector<int32_t>{5});
    EXPECT_EQ(Proxy().Dispatched(), 2 + kShutdownMessages);
}

// With an in-process queue nothing can be injected from outside; a stray wake-up of the
// descriptor must neither dispatch anything nor leave the loop spinning.
TEST_F(ThreadProxyTest, ForeignWakeUpDispatchesNothing) {
    loop.Start();
    uint64_t before = 0;
    EXPECT_TRUE(loop.RunOnLoop([&] { before = thread.Iterations(); }));
    const uint64_t one = 1;
    EXPECT_EQ(write(Proxy().WakeDescriptor(), &one, sizeof one), 8);
    std::this_thread::sleep_for(200ms);
    uint64_t after = 0;
    uint64_t dispatched = 0;
    EXPECT_TRUE(loop.RunOnLoop([&] {
        after = thread.Iterations();
        dispatched = Proxy().Dispatched();
    }));
    loop.Finish();
    EXPECT_EQ(dispatched, 1u);  // the first RunOnLoop; the second is still being handled
    EXPECT_LT(after - before, 100u);
}

TEST_F(ThreadProxyTest, ThrowingClientLosesNoMessage) {
    Recorder recorder;
    recorder.throwOn = 3;
    const uint32_t index = Register(recorder);
    loop.Start();
    for (int32_t code = 0; code < 10; ++code) Proxy().Post(index, WithCode(code));
    loop.Finish();
    EXPECT_EQ(recorder.codes, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Proxy().Dispatched(), 10 + kShutdownMessages);
}

TEST_F(ThreadProxyTest, MillionMessagesFromAnotherThreadAllArriveInOrder) {
    constexpr int32_t kMessages = 1'000'000;
    Recorder recorder;
    recorder.keep = false;
    const uint32_t index = Register(recorder);
    loop.Start();
    int refused = 0;
    std::thread producer([&] {
        for (int32_t code = 0; code < kMessages; ++code) refused += !Proxy().Post(index, WithCode(code));
    });
    producer.join();
    loop.Finish(60s);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(recorder.count, uint64_t(kMessages));
    EXPECT_EQ(recorder.outOfOrder, 0u);
}

TEST_F(ThreadProxyTest, TenThousandPostedBeforeTheLoopStartsAllArriveInOrder) {
    constexpr int32_t kMessages = 10'000;
    Recorder recorder;
    recorder.keep = false;
    const uint32_t index = Register(recorder);
    for (int32_t code = 0; code < kMessages; ++code) ASSERT_TRUE(Proxy().Post(index, WithCode(code)));
    loop.Start();
    loop.Finish();
    EXPECT_EQ(recorder.count, uint64_t(kMessages));
    EXPECT_EQ(recorder.outOfOrder, 0u);
}

// Messages posted before the loop runs, for a callback and for an argument that are deleted
// before they are handled: neither is touched, and messages for live objects still run.
TEST_F(ThreadProxyTest, MessagesForObjectsDeletedSincePostingAreDropped) {
    int calls = 0;
    auto gone = std::make_unique<FunctionCallback>([&](void*, int) { return ++calls; });
    auto live = std::make_unique<FunctionCallback>([&](void*, int) { return ++calls; });
    auto argument = std::make_unique<FunctionCallback>([](void*, int) { return 0; });
    thread.PostToSelf(ProxyKind::InvokeCallback, gone.get(), nullptr);
    thread.PostToSelf(ProxyKind::InvokeCallback, live.get(), argument.get());
    thread.PostToSelf(ProxyKind::InvokeCallback, live.get(), nullptr);
    gone.reset();
    argument.reset();
    // A new object at the address of a deleted one is not what the message meant either.
    auto reused = std::make_unique<FunctionCallback>([&](void*, int) { return ++calls; });
    loop.Start();
    loop.Finish();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(thread.StaleMessages(), 2u);
}
