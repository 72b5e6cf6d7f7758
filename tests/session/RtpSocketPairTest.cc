#include "session/RtpSocketPair.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "support/LoopRunner.h"

namespace {

using namespace std::chrono_literals;

class SizeRecorder : public RtpSocketPair::Receiver {
public:
    explicit SizeRecorder(LoopRunner& runner) : runner(runner) {}
    void ReceiveRtp(std::span<const uint8_t> datagram) override {
        std::lock_guard lock(runner.mutex);
        sizes.push_back(datagram.size());
        runner.changed.notify_all();
    }
    LoopRunner& runner;
    std::vector<size_t> sizes;
};

void SendTo(uint16_t port, size_t bytes) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<uint8_t> datagram(bytes, 0x80);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(fd);
}

class RtpSocketPairTest : public testing::Test {
protected:
    RtpSocketPairTest() { runner.Start(); }
    ~RtpSocketPairTest() override {
        runner.RunOnLoop([this] { pair.reset(); });
        runner.Finish();
    }
    NetworkThread thread;
    LoopRunner runner{thread};
    SizeRecorder recorder{runner};
    std::unique_ptr<RtpSocketPair> pair;
};

// The datagram that fills the buffer may have been cut, so the largest taken is one byte short.
TEST_F(RtpSocketPairTest, UnicastPairTakesRtpUpToTheBufferLessOne) {
    runner.RunOnLoop([this] { pair = RtpSocketPair::OpenUnicast(&thread, &recorder, "127.0.0.1"); });
    ASSERT_NE(pair, nullptr);
    const uint16_t rtpPort = pair->RtpPort();
    EXPECT_EQ(pair->RtcpPort(), rtpPort + 1);

    SendTo(pair->RtcpPort(), 100);  // read and thrown away
    SendTo(rtpPort, RtpSocketPair::kReceiveBufferBytes);
    SendTo(rtpPort, 5000);
    SendTo(rtpPort, RtpSocketPair::kReceiveBufferBytes - 1);
    SendTo(rtpPort, 12);
    ASSERT_TRUE(runner.WaitUntil([&] { return recorder.sizes.size() == 2; }, 2s));
    EXPECT_EQ(recorder.sizes, (std::vector<size_t>{RtpSocketPair::kReceiveBufferBytes - 1, 12}));
    uint64_t dropped = 0;
    runner.RunOnLoop([&] { dropped = pair->Dropped(); });
    EXPECT_EQ(dropped, 2u);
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
