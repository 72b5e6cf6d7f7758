#include "rtp/SsrcLock.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Verdict = SsrcLock::Verdict;

constexpr uint32_t A = 0xAAAA;  // an earlier session's source, or another stray one
constexpr uint32_t B = 0xBBBB;  // the stream
constexpr uint32_t C = 0xCCCC;

struct LockCase {
    const char* name;
    std::optional<uint32_t> announced;
    std::vector<uint32_t> sources;  // one per packet, in arrival order
    std::vector<Verdict> verdicts;  // one per packet; empty: only the end state is checked
    uint32_t locked;                // Ssrc() at the end
    uint64_t switches;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint32_t> Repeat(std::vector<uint32_t> pattern, size_t times) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
}

std::vector<uint32_t> Then(std::vector<uint32_t> first, const std::vector<uint32_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class SsrcLockTest : public testing::TestWithParam<LockCase> {};

TEST_P(SsrcLockTest, LocksOnTheSourceThatCarriesTheStream) {
    const LockCase& c = GetParam();
    SsrcLock lock;
    if (c.announced) lock.Expect(*c.announced);
    std::vector<Verdict> verdicts;
    for (uint32_t source : c.sources) verdicts.push_back(lock.Offer(source));
    if (!c.verdicts.empty()) {
        ASSERT_EQ(verdicts.size(), c.verdicts.size());
        for (size_t i = 0; i < verdicts.size(); ++i)
            EXPECT_EQ(std::string(SsrcLock::Name(verdicts[i])), SsrcLock::Name(c.verdicts[i])) << "packet " << i;
    }
    EXPECT_TRUE(lock.Locked());
    EXPECT_EQ(lock.Ssrc(), c.locked);
    EXPECT_EQ(lock.Switches(), c.switches);
}

constexpr Verdict T = Verdict::Take;
constexpr Verdict H = Verdict::Hold;
constexpr Verdict D = Verdict::Drop;
constexpr Verdict L = Verdict::Locked;

INSTANTIATE_TEST_SUITE_P(
    Sources, SsrcLockTest,
    testing::Values(
        LockCase{"OneSource", {}, {B, B, B, B}, {H, L, T, T}, B, 0},
        LockCase{"Announced", B, {B, A, B, B}, {T, H, T, T}, B, 0},
        // The camera that writes an older session's packets into the channel: the first one,
        // then every fifth. The stream's source wins the probation; the stray one never
        // holds its packets for long.
        LockCase{"StaleSourceFirstAndEveryFifth",
                 {},
                 Repeat({A, B, B, B, B}, 3),
                 {H, H, H, L, T, H, T, T, T, T, H, T, T, T, T},
                 B,
                 0},
        // Leftovers that had the channel to themselves take the lock; the stream moves it
        // once it has sent 16 packets to their 4, and when they fall silent.
        LockCase{"LeftoversOutsentByFourToOne", {}, Then({A, A, A}, Repeat({B, B, B, B, A}, 4)), {}, B, 1},
        LockCase{"LockedSourceFallsSilent", {}, Then({A, A}, Repeat({B}, SsrcLock::kSwitchAfterPackets)), {}, B, 1},
        LockCase{"AnnouncedSourceNeverHeard", C, Repeat({B}, SsrcLock::kSwitchAfterPackets), {}, B, 1},
        // Two sources sending alike: the locked one stays.
        LockCase{"TwoSteadySources", {}, Then({A, A}, Repeat({B, A}, 40)), {}, A, 0},
        // No source leads by two within the probation: the first heard of the busiest.
        LockCase{"ProbationEndsInATie", {}, {A, B, A, B, A, B, A, B}, {H, H, H, H, H, H, H, L}, A, 0},
        // Sources beyond those told apart are strays at once.
        LockCase{"TooManySources", {}, {A, B, C, 0xD, 0xE, A, A}, {H, H, H, H, D, H, L}, A, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SsrcLockHoldingTest, HoldsOnlyWhileAnotherSourceMayTakeTheLock) {
    SsrcLock lock;
    EXPECT_TRUE(lock.Holding());  // probation
    lock.Offer(B);
    lock.Offer(B);
    EXPECT_FALSE(lock.Holding());
    lock.Offer(A);
    EXPECT_TRUE(lock.Holding());
    lock.Offer(B);
    EXPECT_TRUE(lock.Holding());  // one each so far
    lock.Offer(B);
    EXPECT_FALSE(lock.Holding());  // the locked source outsends it: its packet is a stray
}

TEST(SsrcLockHoldingTest, BothSendingAlikeTheOtherOnesPacketsBecomeStrays) {
    SsrcLock lock;
    lock.Expect(B);
    Verdict last = Verdict::Take;
    for (uint32_t i = 0; i < SsrcLock::kSwitchAfterPackets; ++i) {
        EXPECT_EQ(lock.Offer(B), Verdict::Take);
        last = lock.Offer(A);
    }
    EXPECT_EQ(std::string(SsrcLock::Name(last)), "Drop");
    EXPECT_FALSE(lock.Holding());
    EXPECT_EQ(lock.Ssrc(), B);
}

TEST(SsrcLockHoldingTest, ResetStartsAProbationAndKeepsTheSwitchCount) {
    SsrcLock lock;
    lock.Expect(C);
    for (uint32_t i = 0; i < SsrcLock::kSwitchAfterPackets; ++i) lock.Offer(B);
    ASSERT_EQ(lock.Switches(), 1u);
    lock.Reset();
    EXPECT_FALSE(lock.Locked());
    EXPECT_EQ(lock.Switches(), 1u);
    EXPECT_EQ(std::string(SsrcLock::Name(lock.Offer(A))), "Hold");
}

}  // namespace
