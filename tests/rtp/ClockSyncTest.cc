/*
 * Checks how ClockSync turns RTP time stamps into capture times. Samples pair a wall time with an
 * RTP time; two of them give the sender's drift as a tick period, and CaptureTime then steps on
 * from a base set by an earlier call. The order of AddSample and CaptureTime calls therefore
 * matters in these tests, and the expected times are worked out by hand in microseconds.
 */
#include "rtp/ClockSync.h"

#include <gtest/gtest.h>

namespace {

int64_t Us(const timespec& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000; }

TEST(ClockSyncTest, ClockRateInKiloHertz) {
    EXPECT_EQ(ClockSync(90000).ClockKHz(), 90u);
    // A rate of 0 falls back to 90 kHz, while 999 Hz divides down to 0 kHz, the case the last test
    // covers.
    EXPECT_EQ(ClockSync(0).ClockKHz(), 90u);
    EXPECT_EQ(ClockSync(8000).ClockKHz(), 8u);
    EXPECT_EQ(ClockSync(999).ClockKHz(), 0u);
}

TEST(ClockSyncTest, DistanceRule) {
    EXPECT_EQ(ClockSync::Distance(100, 40), 60u);
    // With the smaller value first the result is the gap less one: 100 - 40 - 1 = 59.
    EXPECT_EQ(ClockSync::Distance(40, 100), 59u);
    EXPECT_EQ(ClockSync::Distance(5, 5), 0u);
}

struct DriftCase {
    const char* name;
    // The period is the ticks seen over the ticks missing or extra: 5394600 / 5400 = 999, and
    // 5405400 / 5400 = 1001.
    uint32_t rtpTicks;  // between two samples 60 s apart at 90 kHz (5400000 expected)
    uint32_t period;
    bool senderFast;
};

class ClockSyncDriftTest : public testing::TestWithParam<DriftCase> {};

TEST_P(ClockSyncDriftTest, EstimatesThePeriodOfOneTick) {
    const DriftCase& c = GetParam();
    ClockSync sync(90000);
    sync.AddSample({100, 0}, 1000);
    sync.AddSample({160, 0}, 1000 + c.rtpTicks);
    EXPECT_EQ(sync.Period(), c.period);
    EXPECT_EQ(sync.SenderFast(), c.senderFast);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockSyncDriftTest,
                         testing::Values(DriftCase{"SenderSlow", 5394600, 999, false},
                                         DriftCase{"SenderFast", 5405400, 1001, true},
                                         DriftCase{"InStep", 5400000, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClockSyncTest, SlowSenderGetsOneTickPerPeriod) {
    ClockSync sync(90000);
    sync.AddSample({100, 0}, 0);
    // 3600 ticks at 90 kHz are 40 ms after the sample at 100 s.
    EXPECT_EQ(Us(sync.CaptureTime(3600, {200, 0})), 100040000);  // base from the single sample
    sync.AddSample({160, 0}, 5394600);
    ASSERT_EQ(sync.Period(), 999u);

    // 3600 ticks pass 999 once per frame: 3601 ticks = 40011 microseconds.
    EXPECT_EQ(Us(sync.CaptureTime(7200, {0, 0})), 100040000 + 40011);
    // The remainder carries over to the next call, which again adds a single tick although 2601 +
    // 3600 holds several periods.
    EXPECT_EQ(sync.Accumulator(), 3600u - 999u);
    EXPECT_EQ(Us(sync.CaptureTime(10800, {0, 0})), 100040000 + 2 * 40011);
}

TEST(ClockSyncTest, SingleSampleInTheFutureStartsAgainFromNow) {
    ClockSync sync(90000);
    sync.AddSample({100, 0}, 0);
    timespec now{105, 0};
    // 900000 ticks put the capture at 110 s, past now at 105 s, so the sample and the base are
    // both replaced.
    timespec capture = sync.CaptureTime(900000, now);  // 10 s after the sample: later than now
    EXPECT_EQ(Us(capture), Us(now));
    ASSERT_EQ(sync.Count(), 1u);
    EXPECT_EQ(Us(sync.SampleAt(0).time), Us(now));
    EXPECT_EQ(sync.SampleAt(0).rtpTime, 900000u);
    EXPECT_EQ(sync.Period(), 0u);
    EXPECT_EQ(Us(sync.Base().time), Us(now));

    EXPECT_EQ(Us(sync.CaptureTime(900000 + 9000, {200, 0})), Us(now) + 100000);
}

// 4296 s of RTP time at 90 kHz is 4296000000 microseconds, past 32 bits: a wrapped value
// would land about 1 s after the sample, seemingly in the past.
constexpr uint32_t kPast32BitMicrosTicks = 4296u * 90000u;

TEST(ClockSyncTest, SingleSampleFarInTheFutureIsStaleToo) {
    ClockSync sync(90000);
    sync.AddSample({100, 0}, 0);
    const timespec now{110, 0};
    EXPECT_EQ(Us(sync.CaptureTime(kPast32BitMicrosTicks, now)), Us(now));
    ASSERT_EQ(sync.Count(), 1u);
    EXPECT_EQ(sync.SampleAt(0).rtpTime, kPast32BitMicrosTicks);
}

TEST(ClockSyncTest, LongStepFromTheBaseKeepsEveryMicrosecond) {
    ClockSync sync(90000);
    sync.AddSample({100, 0}, 0);
    sync.CaptureTime(0, {200, 0});  // base = the sample
    sync.AddSample({160, 0}, 5400000);
    ASSERT_EQ(sync.Period(), 0u);
    // With two samples a result later than now stands; here now is zero.
    EXPECT_EQ(Us(sync.CaptureTime(kPast32BitMicrosTicks, {0, 0})), int64_t(100 + 4296) * 1000000);
}

TEST(ClockSyncTest, NewSampleOnlyAfterAMinuteOfRtpTime) {
    ClockSync sync(90000);
    EXPECT_TRUE(sync.WantsSample(12345));
    sync.AddSample({1, 0}, 0);
    // The division to whole milliseconds drops the 89 ticks; one tick more makes 60001 ms.
    EXPECT_FALSE(sync.WantsSample(5400000 + 89));  // 60000 ms: not more than a minute
    EXPECT_TRUE(sync.WantsSample(5400000 + 90));
}

TEST(ClockSyncTest, RingKeepsTheNewestFive) {
    ClockSync sync(90000);
    // Samples 0 and 1 fall out, leaving 2 to 6 with the oldest at index 0.
    for (uint32_t i = 0; i < 7; ++i) sync.AddSample({time_t(100 + 61 * i), 0}, i * 5490000);
    ASSERT_EQ(sync.Count(), 5u);
    EXPECT_EQ(sync.SampleAt(0).rtpTime, 2u * 5490000);
    EXPECT_EQ(sync.SampleAt(4).rtpTime, 6u * 5490000);
}

TEST(ClockSyncTest, ClockBelowOneKiloHertzKeepsArrivalTimes) {
    ClockSync sync(500);
    EXPECT_FALSE(sync.WantsSample(1));
    timespec now{42, 7000};
    EXPECT_EQ(Us(sync.CaptureTime(123456, now)), Us(now));
    sync.AddSample({40, 0}, 0);  // even a sample forced in does not divide by zero
    EXPECT_EQ(Us(sync.CaptureTime(123456, now)), Us(now));
}

}  // namespace
