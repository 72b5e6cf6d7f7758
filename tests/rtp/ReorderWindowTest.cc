#include "rtp/ReorderWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rtp/SequenceNumbers.h"

namespace {

constexpr uint32_t kWindowMs = 50;

/// What happens at one instant: a packet arrives, the timer fires, or the stream stops.
struct Event {
    enum Kind { Arrive, Timer, Stop };
    Kind kind;
    uint16_t sequence;  // for Arrive
    uint32_t ms;
};

Event At(uint32_t ms, uint16_t sequence) { return {Event::Arrive, sequence, ms}; }
Event TimerAt(uint32_t ms) { return {Event::Timer, 0, ms}; }
Event StopAt(uint32_t ms) { return {Event::Stop, 0, ms}; }

/// A packet as the parser gets it, and when.
struct Released {
    uint16_t sequence;
    uint32_t ms;
    bool operator==(const Released&) const = default;
};

void PrintTo(const Released& r, std::ostream* out) { *out << r.sequence << "@" << r.ms; }

struct OrderCase {
    std::string name;
    std::vector<Event> events;
    std::vector<Released> released;
};

// The packet's bytes carry its number and the instant it arrived, so that what comes out can be
// told from what went in (a repeat released from the window is the held copy's bytes).
std::vector<uint8_t> Packet(uint16_t sequence, uint32_t ms) {
    return {uint8_t(sequence >> 8), uint8_t(sequence), uint8_t(ms >> 8), uint8_t(ms)};
}

std::vector<Released> Replay(const std::vector<Event>& events) {
    ReorderWindow window(kWindowMs);
    std::vector<Released> out;
    for (const Event& event : events) {
        const uint64_t nowUs = uint64_t(event.ms) * 1000;
        // The caller's bytes live only until what they released has been taken.
        const std::vector<uint8_t> bytes = Packet(event.sequence, event.ms);
        switch (event.kind) {
        case Event::Arrive: window.Push(bytes, event.sequence, nowUs); break;
        case Event::Timer: window.Expire(nowUs); break;
        case Event::Stop: window.Flush(); break;
        }
        for (int taken = 0; taken < 1000; ++taken) {
            const auto released = window.Next();
            if (!released) break;
            const std::span<const uint8_t> packet = released->packet;
            EXPECT_EQ(packet.size(), 4u);
            // It keeps the time it arrived, so the hold does not show in the jitter measured.
            const uint32_t arrivedMs = uint32_t(packet[2] << 8 | packet[3]);
            EXPECT_EQ(released->arrivalUs, uint64_t(arrivedMs) * 1000);
            out.push_back({uint16_t(packet[0] << 8 | packet[1]), event.ms});
        }
        EXPECT_LE(window.Held(), ReorderWindow::kMaxHeld);
    }
    return out;
}

class ReorderWindowOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(ReorderWindowOrderTest, ReleasesInOrderAtTheRightTime) {
    EXPECT_EQ(Replay(GetParam().events), GetParam().released);
}

// 2..65 arrive within the window while 1 is missing: with 64 held, 1 is given up.
OrderCase Overflow() {
    OrderCase c{"OverflowAt64Held", {At(0, 0)}, {{0, 0}}};
    for (uint16_t s = 2; s <= 64; ++s) c.events.push_back(At(1, s));
    c.events.push_back(At(2, 65));
    for (uint16_t s = 2; s <= 65; ++s) c.released.push_back({s, 2});
    c.events.push_back(At(3, 66));
    c.released.push_back({66, 3});
    return c;
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, ReorderWindowOrderTest,
    testing::Values(
        OrderCase{"InOrder", {At(0, 1), At(10, 2), At(20, 3)}, {{1, 0}, {2, 10}, {3, 20}}},
        OrderCase{"SwapOfTwo", {At(0, 1), At(10, 3), At(12, 2), At(20, 4)}, {{1, 0}, {2, 12}, {3, 12}, {4, 20}}},
        OrderCase{"SwapByThree",
                  {At(0, 1), At(5, 3), At(10, 4), At(15, 5), At(20, 2), At(25, 6)},
                  {{1, 0}, {2, 20}, {3, 20}, {4, 20}, {5, 20}, {6, 25}}},
        // 2 never comes: 3 and 4 go on once 3 has waited the window, not before.
        OrderCase{"LossReleasedAfterTheWindow",
                  {At(0, 1), At(10, 3), At(20, 4), TimerAt(59), TimerAt(60), At(70, 5)},
                  {{1, 0}, {3, 60}, {4, 60}, {5, 70}}},
        // A packet due is released by the next arrival even before the timer fires.
        OrderCase{"DueReleasedByTheNextArrival", {At(0, 1), At(10, 3), At(61, 4)}, {{1, 0}, {3, 61}, {4, 61}}},
        // Only what is due goes, with what follows it without a gap; 5 waits on for 4.
        OrderCase{
            "OnlyTheDueOnes", {At(0, 1), At(10, 3), At(30, 5), TimerAt(60), TimerAt(80)}, {{1, 0}, {3, 60}, {5, 80}}},
        // Given up, it arrives after all: straight on, for the parser to count late.
        OrderCase{"LateAfterTheWindowPassesStraightOn",
                  {At(0, 1), At(10, 3), TimerAt(60), At(70, 2), At(80, 4)},
                  {{1, 0}, {3, 60}, {2, 70}, {4, 80}}},
        OrderCase{"DuplicateOfReleasedPassesStraightOn", {At(0, 1), At(10, 2), At(20, 2)}, {{1, 0}, {2, 10}, {2, 20}}},
        // A repeat of a held packet goes on right behind it, for the parser to count.
        OrderCase{"DuplicateOfHeldFollowsIt",
                  {At(0, 1), At(10, 3), At(15, 3), At(20, 2)},
                  {{1, 0}, {2, 20}, {3, 20}, {3, 20}}},
        OrderCase{"WrapAt65535",
                  {At(0, 65534), At(10, 0), At(20, 65535), At(30, 1)},
                  {{65534, 0}, {65535, 20}, {0, 20}, {1, 30}}},
        OrderCase{"SwapAcrossTheWrap", {At(0, 65535), At(10, 1), At(20, 0)}, {{65535, 0}, {0, 20}, {1, 20}}},
        // More missing than the window could hold: no waiting, held ones first.
        OrderCase{"JumpBeyondTheWindow", {At(0, 1), At(10, 3), At(20, 200)}, {{1, 0}, {3, 20}, {200, 20}}},
        // The numbers start again lower (further back than any late packet, and the next one
        // follows): held ones first, then the window works from the new numbers, a swap in
        // them put right.
        OrderCase{"JumpBack",
                  {At(0, 1000), At(10, 1002), At(20, 100), At(30, 101), At(40, 103), At(50, 102), At(60, 104)},
                  {{1000, 0}, {100, 20}, {1002, 30}, {101, 30}, {102, 50}, {103, 50}, {104, 60}}},
        // A lone straggler from far back goes straight on and leaves the window as it was.
        OrderCase{"StragglerFromFarBack",
                  {At(0, 1000), At(10, 1002), At(20, 100), At(30, 1001), At(40, 1003)},
                  {{1000, 0}, {100, 20}, {1001, 30}, {1002, 30}, {1003, 40}}},
        // As far back as a late packet can be: straight on, the sequence and the held one kept.
        OrderCase{"LateAsFarAsCanBe",
                  {At(0, 1000), At(10, 1001), At(20, 1003), At(30, 1002 - 100), At(40, 1002)},
                  {{1000, 0}, {1001, 10}, {1002 - 100, 30}, {1002, 40}, {1003, 40}}},
        // Two in order just beyond that: a jump; the held one goes on with the second.
        OrderCase{
            "JumpBackJustBeyondLate",
            {At(0, 1000), At(10, 1001), At(20, 1003), At(30, 1002 - 102), At(40, 1002 - 101), At(50, 903), At(60, 902)},
            {{1000, 0}, {1001, 10}, {1002 - 102, 30}, {1003, 40}, {1002 - 101, 40}, {902, 60}, {903, 60}}},
        OrderCase{"HeldReleasedAtStop", {At(0, 1), At(10, 3), At(20, 5), StopAt(30)}, {{1, 0}, {3, 30}, {5, 30}}},
        Overflow()),
    [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(ReorderWindowTest, DeadlineIsTheLongestHeldPacketsArrivalPlusTheWindow) {
    ReorderWindow window(kWindowMs);
    const std::vector<uint8_t> bytes = Packet(0, 0);
    EXPECT_FALSE(window.DeadlineUs());
    window.Push(bytes, 1, 1'000);
    window.Push(bytes, 4, 7'000);
    window.Push(bytes, 3, 9'000);
    EXPECT_EQ(window.Held(), 2u);
    EXPECT_EQ(window.DeadlineUs(), 57'000u);
    window.Push(bytes, 2, 10'000);
    EXPECT_EQ(window.Held(), 0u);
    EXPECT_FALSE(window.DeadlineUs());
}

// After a restart (a new PLAY, another source) the first packet is taken as it comes, whatever
// its number; what was held goes on first.
TEST(ReorderWindowTest, RestartReleasesAndStartsAfresh) {
    ReorderWindow window(kWindowMs);
    std::vector<uint16_t> out;
    auto take = [&] {
        while (const auto released = window.Next()) {
            out.push_back(uint16_t(released->packet[0] << 8 | released->packet[1]));
        }
    };
    const std::vector<uint8_t> one = Packet(1, 0), three = Packet(3, 0), far = Packet(40000, 0);
    window.Push(one, 1, 0);
    window.Push(three, 3, 1000);
    take();
    window.Restart();
    take();
    window.Push(far, 40000, 2000);
    take();
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 3, 40000}));
    EXPECT_EQ(window.Held(), 0u);
}

// Seeded streams with swaps up to beyond the window, repeats, losses, jumps and a wrap, against
// the invariants: every packet that went in comes out exactly once and unchanged (a repeat of a
// held one once more), nothing is held past its window or beyond kMaxHeld, and what waited
// comes out in sequence order between jumps.
TEST(ReorderWindowTest, SeededStreamsKeepEveryPacketAndNeverWaitTooLong) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto chance = [&](int percent) { return int(random() % 100) < percent; };
        std::vector<uint16_t> order;
        uint16_t sequence = uint16_t(65000 + random() % 500);
        for (int i = 0; i < 2000; ++i) {
            if (chance(1)) sequence = uint16_t(sequence + 100 + random() % 1000);  // a jump
            if (!chance(3)) order.push_back(sequence);                             // else lost
            if (chance(3)) order.push_back(sequence);                              // repeated
            ++sequence;
        }
        for (size_t i = 0; i + 1 < order.size(); ++i) {
            if (chance(5)) std::swap(order[i], order[std::min(order.size() - 1, i + 1 + random() % 80)]);
        }

        ReorderWindow window(kWindowMs);
        std::map<uint32_t, int> outstanding;  // packet id -> times still to come out
        std::vector<uint8_t> bytes(6);
        uint64_t nowUs = 0;
        std::optional<uint16_t> lastHeld;
        std::optional<uint16_t> lastReleased;
        auto take = [&] {
            while (const auto released = window.Next()) {
                const std::span<const uint8_t> packet = released->packet;
                ASSERT_EQ(packet.size(), bytes.size());
                const uint32_t id =
                    uint32_t(packet[2]) << 24 | uint32_t(packet[3]) << 16 | uint32_t(packet[4]) << 8 | packet[5];
                ASSERT_GT(outstanding[id], 0) << "packet " << id << " came out once too often";
                --outstanding[id];
                const uint16_t number = uint16_t(packet[0] << 8 | packet[1]);
                // A jump in what comes out (a packet from beyond a jump, or the sequence taken up
                // again behind one) starts the order afresh.
                if (lastReleased &&
                    std::abs(SequenceNumbers::Diff(number, *lastReleased)) > SequenceNumbers::kMaxMisorder)
                    lastHeld.reset();
                lastReleased = number;
                if (released->held) {
                    if (lastHeld) {
                        EXPECT_GE(int16_t(uint16_t(number - *lastHeld)), 0) << number << " after " << *lastHeld;
                    }
                    lastHeld = number;
                }
            }
        };
        std::map<uint16_t, uint32_t> firstIdOf;
        for (uint32_t id = 0; id < order.size(); ++id) {
            nowUs += random() % 3000;
            const uint16_t number = order[id];
            // A repeat of a held packet comes out as the held copy, under the first one's id.
            const bool repeat = firstIdOf.count(number) != 0;
            const uint32_t tag = repeat ? firstIdOf[number] : id;
            if (!repeat) firstIdOf[number] = id;
            bytes = {uint8_t(number >> 8), uint8_t(number),   uint8_t(tag >> 24),
                     uint8_t(tag >> 16),   uint8_t(tag >> 8), uint8_t(tag)};
            ++outstanding[tag];
            window.Push(bytes, number, nowUs);
            take();
            if (chance(10)) {
                nowUs += random() % 60'000;
                window.Expire(nowUs);
                take();
            }
            ASSERT_LE(window.Held(), ReorderWindow::kMaxHeld);
            if (const auto deadline = window.DeadlineUs()) {
                ASSERT_GT(*deadline, nowUs) << "a packet held past its window";
            }
        }
        window.Flush();
        take();
        EXPECT_EQ(window.Held(), 0u);
        for (const auto& [id, count] : outstanding) ASSERT_EQ(count, 0) << "packet " << id << " never came out";
    }
}

}  // namespace
