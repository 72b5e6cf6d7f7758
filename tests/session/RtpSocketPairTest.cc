#include "session/RtpSocketPair.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/SocketHelpers.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "support/LoopRunner.h"

namespace {

using namespace std::chrono_literals;

class SizeRecorder : public RtpSocketPair::Receiver {
public:
    explicit SizeRecorder(LoopRunner& runner) : runner(runner) {}
    void ReceiveRtp(std::span<const uint8_t> datagram, const timespec& arrival) override {
        std::lock_guard lock(runner.mutex);
        sizes.push_back(datagram.size());
        arrivals.push_back(arrival);
        runner.changed.notify_all();
    }
    void ReceiveKernelDrops(uint32_t count) override {
        std::lock_guard lock(runner.mutex);
        kernelDrops += count;
    }
    LoopRunner& runner;
    std::vector<size_t> sizes;
    std::vector<timespec> arrivals;
    uint64_t kernelDrops = 0;
};

// Sends `count` datagrams of `bytes` each; false when any did not go out.
bool SendTo(uint16_t port, size_t bytes, int count = 1) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<uint8_t> datagram(bytes, 0x80);
    bool sent = true;
    for (int i = 0; i < count; ++i)
        sent &= sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                       sizeof address) == ssize_t(bytes);
    close(fd);
    return sent;
}

class RtpSocketPairTest : public testing::Test {
protected:
    RtpSocketPairTest() { runner.Start(); }
    ~RtpSocketPairTest() override {
        runner.RunOnLoop([this] {
            pair.reset();
            others.clear();
        });
        runner.Finish();
        SetReceiveBufferSize(0);
    }
    NetworkThread thread;
    LoopRunner runner{thread};
    SizeRecorder recorder{runner};
    std::unique_ptr<RtpSocketPair> pair;
    std::vector<std::unique_ptr<RtpSocketPair>> others;
};

// Every size UDP carries is taken whole, 1472 bytes (a full Ethernet frame) and the largest
// included, stamped with when the kernel took it on the monotonic clock.
TEST_F(RtpSocketPairTest, UnicastPairTakesEveryDatagramSizeWithItsKernelTime) {
    runner.RunOnLoop([this] { pair = RtpSocketPair::OpenUnicast(&thread, &recorder, "127.0.0.1"); });
    ASSERT_NE(pair, nullptr);
    const uint16_t rtpPort = pair->RtpPort();
    EXPECT_EQ(pair->RtcpPort(), rtpPort + 1);

    const timespec before = MonotonicNow();
    SendTo(pair->RtcpPort(), 100);  // not RTP: never reaches ReceiveRtp
    constexpr size_t kLargestUdpPayload = 65507;
    const std::vector<size_t> sizes{1472, 1471, kLargestUdpPayload, 12};
    for (size_t size : sizes) ASSERT_TRUE(SendTo(rtpPort, size)) << size;
    ASSERT_TRUE(runner.WaitUntil([&] { return recorder.sizes.size() == sizes.size(); }, 2s));
    const timespec after = MonotonicNow();
    EXPECT_EQ(recorder.sizes, sizes);
    for (const timespec& arrival : recorder.arrivals) {
        EXPECT_GE(DiffTimespec(before, arrival).FractionalMilliseconds(), -1.0) << "kernel time before the send";
        EXPECT_GE(DiffTimespec(arrival, after).FractionalMilliseconds(), 0.0) << "kernel time after the read";
    }
    uint64_t dropped = 0;
    runner.RunOnLoop([&] { dropped = pair->Dropped(); });
    EXPECT_EQ(dropped, 0u);
}

// Two sessions on one port would lose one camera's packets to the other. Unicast pairs opened
// together never share a port, and no socket, even one asking to share, can bind theirs; only
// receivers of one multicast group share its ports.
TEST_F(RtpSocketPairTest, OnlyMulticastPairsSharePorts) {
    constexpr int kPairs = 200;
    std::set<uint16_t> ports;
    bool sharedUnicast = false, multicastShared = false;
    runner.RunOnLoop([&] {
        for (int i = 0; i < kPairs; ++i) {
            others.push_back(RtpSocketPair::OpenUnicast(&thread, &recorder, "127.0.0.1"));
            ports.insert(others.back()->RtpPort());
            ports.insert(others.back()->RtcpPort());
        }
        for (const uint16_t port : ports) {
            const int fd = OpenUdpSocket(port, "127.0.0.1", true);
            if (fd >= 0) {
                sharedUnicast = true;
                close(fd);
            }
        }
        others.push_back(RtpSocketPair::OpenMulticast(&thread, &recorder, "224.3.0.1", 0x7A11, 0x7A12, "127.0.0.1"));
        others.push_back(RtpSocketPair::OpenMulticast(&thread, &recorder, "224.3.0.1", 0x7A11, 0x7A12, "127.0.0.1"));
        multicastShared = others.back()->RtpPort() == 0x7A11;
    });
    EXPECT_EQ(ports.size(), size_t(2 * kPairs));
    EXPECT_FALSE(sharedUnicast);
    EXPECT_TRUE(multicastShared);
}

// A burst into a tiny receive buffer while the loop is busy: the kernel drops what does not fit,
// and the count it reports equals what was sent minus what arrived. The kernel tells the count
// with the next datagram queued, so a last one follows once the buffer has room again.
TEST_F(RtpSocketPairTest, CountsWhatTheKernelDroppedForAFullBuffer) {
    constexpr int kBurst = 300;
    constexpr size_t kBurstBytes = 100, kLastBytes = 40;
    SetReceiveBufferSize(4096);
    bool burstSent = false;
    runner.RunOnLoop([&] {
        pair = RtpSocketPair::OpenUnicast(&thread, &recorder, "127.0.0.1");
        // Sent from the loop itself, so nothing is read meanwhile.
        burstSent = SendTo(pair->RtpPort(), kBurstBytes, kBurst);
    });
    ASSERT_TRUE(burstSent);
    ASSERT_TRUE(runner.WaitUntil([&] { return !recorder.sizes.empty(); }, 2s));
    auto lastArrived = [&] { return !recorder.sizes.empty() && recorder.sizes.back() == kLastBytes; };
    int lastSent = 0;
    while (lastSent < 20 && !runner.WaitUntil(lastArrived, 100ms)) {
        ASSERT_TRUE(SendTo(pair->RtpPort(), kLastBytes));
        ++lastSent;
    }
    ASSERT_TRUE(runner.WaitUntil(lastArrived, 1s));

    uint64_t reported = 0, counted = 0;
    size_t arrived = 0;
    runner.RunOnLoop([&] {
        counted = pair->KernelDrops();
        std::lock_guard lock(runner.mutex);
        reported = recorder.kernelDrops;
        arrived = recorder.sizes.size();
    });
    EXPECT_LT(arrived, size_t(kBurst)) << "the buffer never filled";
    EXPECT_EQ(counted, uint64_t(kBurst + lastSent) - arrived);
    EXPECT_EQ(reported, counted);
}

TEST_F(RtpSocketPairTest, UnusableAddressesThrow) {
    bool unicastThrew = false, noPortThrew = false, badGroupThrew = false;
    runner.RunOnLoop([&] {
        try {
            RtpSocketPair::OpenUnicast(&thread, &recorder, "300.1.1.1");
        } catch (const RtpSocketPairException&) {
            unicastThrew = true;
        }
        try {
            RtpSocketPair::OpenMulticast(&thread, &recorder, "224.3.0.1", 0, 0, "127.0.0.1");
        } catch (const RtpSocketPairException&) {
            noPortThrew = true;
        }
        // Not a group address: the join fails before anything is sent.
        try {
            RtpSocketPair::OpenMulticast(&thread, &recorder, "not-a-group", 0x7A01, 0x7A02, "127.0.0.1");
        } catch (const RtpSocketPairException&) {
            badGroupThrew = true;
        }
    });
    EXPECT_TRUE(unicastThrew);
    EXPECT_TRUE(noPortThrew);
    EXPECT_TRUE(badGroupThrew);
}

}  // namespace
