#include "session/ReorderStage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "rtp/RtpFixtures.h"

namespace {

using rtp_test::Bytes;
using rtp_test::MakeRtp;

constexpr uint8_t kPt = 96;
constexpr uint32_t kStream = 0xBBBB;
constexpr uint32_t kStale = 0xAAAA;

/// What the parsers would get: source and number of each packet, in order.
struct Delivered {
    uint32_t ssrc;
    uint16_t sequence;
    bool operator==(const Delivered&) const = default;
};

void PrintTo(const Delivered& d, std::ostream* os) { *os << std::hex << d.ssrc << std::dec << ":" << d.sequence; }

class RecordingSink : public ReorderStage::Sink {
public:
    void DeliverInOrder(std::span<const uint8_t> packet, const timespec&) override {
        const uint16_t sequence = uint16_t(packet[2] << 8 | packet[3]);
        const uint32_t ssrc =
            uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 | uint32_t(packet[10]) << 8 | packet[11];
        delivered.push_back({ssrc, sequence});
    }
    std::vector<Delivered> delivered;
};

// An older session's packets written into the channel (the first packet, then every fifth)
// while the stream swaps neighbours: the window puts the stream back in order, and the stray
// source's numbers never restart it. (Restarted at every change of source, it let the pairs
// that straddle a stray packet through swapped.)
TEST(ReorderStageTest, AStraySourceNeitherEntersNorRestartsTheWindow) {
    NetworkThread thread;  // never runs: its timer never fires, the packets' times drive the window
    RecordingSink sink;
    ReorderStage stage(&thread, &sink);
    stage.Restart(50, kPt);

    // The stream's numbers as they arrive: every pair from 104 on swapped.
    const std::vector<uint16_t> arrival = {100, 101, 102, 103, 105, 104, 107, 106, 109, 108, 111, 110, 113, 112};
    std::vector<Delivered> expected;
    uint16_t stale = 61000;
    long ms = 0;
    size_t fed = 0;
    for (uint16_t sequence : arrival) {
        if (fed % 5 == 0) {
            stage.Receive(MakeRtp({stale, 0, true, kPt, kStale, {0xEE}}), timespec{10, ms++ * 1000000});
            expected.push_back({kStale, stale++});
            ++fed;
        }
        stage.Receive(MakeRtp({sequence, 0, false, kPt, kStream, {0x01}}), timespec{10, ms++ * 1000000});
        ++fed;
    }
    stage.Flush();

    std::vector<Delivered> stream;
    std::vector<Delivered> stray;
    for (const Delivered& d : sink.delivered) (d.ssrc == kStream ? stream : stray).push_back(d);
    std::vector<Delivered> inOrder;
    for (uint16_t s = 100; s <= 113; ++s) inOrder.push_back({kStream, s});
    EXPECT_EQ(stream, inOrder);
    EXPECT_EQ(stray, expected);
}

// With the source announced, another source's packets go straight on from the first one.
TEST(ReorderStageTest, AnAnnouncedSourceIsTheOnlyOneInTheWindow) {
    NetworkThread thread;
    RecordingSink sink;
    ReorderStage stage(&thread, &sink);
    stage.Restart(50, kPt, kStream);
    stage.Receive(MakeRtp({10, 0, false, kPt, kStream, {1}}), timespec{10, 0});
    stage.Receive(MakeRtp({12, 0, false, kPt, kStream, {1}}), timespec{10, 1000000});
    EXPECT_EQ(stage.Held(), 1u);
    stage.Receive(MakeRtp({500, 0, false, kPt, kStale, {1}}), timespec{10, 2000000});
    EXPECT_EQ(stage.Held(), 1u) << "the stray packet left the held one alone";
    stage.Receive(MakeRtp({11, 0, false, kPt, kStream, {1}}), timespec{10, 3000000});
    EXPECT_EQ(sink.delivered, (std::vector<Delivered>{{kStream, 10}, {kStale, 500}, {kStream, 11}, {kStream, 12}}));
}

}  // namespace
