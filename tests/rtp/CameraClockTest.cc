// The camera's clock from its sender reports: a simulated camera whose wall clock and media
// clock are known exactly, the reporter's choice of whose reports count, and the reports of
// the test camera.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rtp/CameraClock.h"
#include "rtp/ReceiverReporter.h"
#include "rtp/RtcpPackets.h"

namespace {

constexpr int64_t kNanos = 1'000'000'000;
// Our wall clock when the simulated run begins, and our monotonic clock then.
constexpr int64_t kWallStart = 1'797'572'000;
constexpr int64_t kMonotonicStart = 1000;

timespec FromNanos(int64_t nanos) { return timespec{time_t(nanos / kNanos), long(nanos % kNanos)}; }

// An NTP time stamp of a Unix time in nanoseconds.
uint64_t Ntp(int64_t unixNanos) {
    const uint64_t seconds = uint64_t(unixNanos / kNanos + CameraClock::kNtpToUnixSeconds);
    const uint64_t fraction = (uint64_t(unixNanos % kNanos) << 32) / uint64_t(kNanos);
    return seconds << 32 | fraction;
}

// A camera whose oscillator runs `ppm` fast, whose wall clock stands `offsetMs` ahead of ours
// at the start and jumps by `stepMs` at `stepAtSeconds`; its media clock (90 kHz) runs on the
// same oscillator and never jumps.
struct Camera {
    double ppm = 0;
    double offsetMs = 0;
    double stepMs = 0;
    int64_t stepAtSeconds = -1;
    uint32_t rtpStart = 0x12345678;

    // Our time `t` (ns since the start) on the camera's clocks.
    double CameraSeconds(int64_t t) const { return double(t) / 1e9 * (1 + ppm / 1e6); }
    bool Stepped(int64_t t) const { return stepAtSeconds >= 0 && t >= stepAtSeconds * kNanos; }
    uint64_t NtpAt(int64_t t) const {
        const double ahead = CameraSeconds(t) - double(t) / 1e9 + (offsetMs + (Stepped(t) ? stepMs : 0)) / 1e3;
        return Ntp(kWallStart * kNanos + t + int64_t(std::llround(ahead * 1e9)));
    }
    uint32_t RtpAt(int64_t t) const { return rtpStart + uint32_t(std::llround(CameraSeconds(t) * 90000)); }
    // The camera's wall clock minus ours at `t`, in ms.
    double OffsetMsAt(int64_t t) const {
        return (CameraSeconds(t) - double(t) / 1e9) * 1e3 + offsetMs + (Stepped(t) ? stepMs : 0);
    }

    // One report every `everySeconds`, from 0 to `untilSeconds`, each arriving as it is sent.
    void Feed(CameraClock& clock, int64_t everySeconds, int64_t untilSeconds, int64_t fromSeconds = 0) const {
        for (int64_t s = fromSeconds; s <= untilSeconds; s += everySeconds) {
            const int64_t t = s * kNanos;
            clock.OnSenderReport(NtpAt(t), RtpAt(t), FromNanos(kMonotonicStart * kNanos + t),
                                 FromNanos(kWallStart * kNanos + t));
        }
    }
};

timespec PlayAt(int64_t millisBeforeStart) { return FromNanos(kMonotonicStart * kNanos - millisBeforeStart * 1000000); }

TEST(CameraClockTest, FiguresOfASimulatedCamera) {
    struct Case {
        const char* name;
        Camera camera;
        uint64_t steps;
    };
    const Case cases[] = {
        {"exact", {}, 0},
        {"fast", {.ppm = 340}, 0},
        {"slow", {.ppm = -50}, 0},
        {"step forward", {.ppm = 340, .stepMs = 2100, .stepAtSeconds = 30}, 1},
        {"step back", {.ppm = -50, .stepMs = -700, .stepAtSeconds = 30}, 1},
        {"ahead", {.offsetMs = 500}, 0},
        {"behind", {.offsetMs = -86'400'000}, 0},
        {"RTP wrap", {.ppm = 340, .rtpStart = 0xFFFFFFFFu - 90000 * 22}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraClock clock;
        clock.Restart(90000, PlayAt(800));
        c.camera.Feed(clock, 5, 60);
        const CameraClock::Figures figures = clock.Result();
        EXPECT_EQ(figures.reports, 13u);
        EXPECT_NEAR(figures.firstAfterSeconds, 0.8, 1e-9);
        EXPECT_NEAR(figures.meanIntervalSeconds, 5.0, 1e-9);
        EXPECT_NEAR(figures.maxIntervalSeconds, 5.0, 1e-9);
        EXPECT_NEAR(figures.offsetMs, c.camera.OffsetMsAt(60 * kNanos), 0.01);
        ASSERT_TRUE(figures.driftKnown);
        EXPECT_NEAR(figures.driftPpm, c.camera.ppm, 1.0);
        EXPECT_EQ(figures.steps, c.steps);
        ASSERT_EQ(figures.stepList.size(), c.steps);
        if (c.steps == 1) {
            const CameraClock::Step& step = figures.stepList[0];
            EXPECT_NEAR(step.sizeMs, c.camera.stepMs, 1.0);
            EXPECT_EQ(step.when.tv_sec, kMonotonicStart + c.camera.stepAtSeconds);
            EXPECT_NEAR(step.wallWhen, double(kWallStart + c.camera.stepAtSeconds), 1e-3);
        }
    }
}

TEST(CameraClockTest, NoDriftFromTooFewReportsOrTooShortATime) {
    CameraClock clock;
    EXPECT_EQ(clock.Result().reports, 0u);
    EXPECT_EQ(clock.Result().firstAfterSeconds, -1);
    EXPECT_FALSE(clock.Result().driftKnown);

    const Camera fast{.ppm = 340};
    clock.Restart(90000, PlayAt(0));
    fast.Feed(clock, 5, 5);
    EXPECT_EQ(clock.Result().reports, 2u);
    EXPECT_FALSE(clock.Result().driftKnown) << "two reports";
    fast.Feed(clock, 1, 8, 6);
    EXPECT_FALSE(clock.Result().driftKnown) << "8 s";
    fast.Feed(clock, 2, 10, 10);
    EXPECT_TRUE(clock.Result().driftKnown) << "10 s";
    EXPECT_NEAR(clock.Result().maxIntervalSeconds, 5.0, 1e-9);
    EXPECT_NEAR(clock.Result().meanIntervalSeconds, 10.0 / 5, 1e-9);

    // Reports many steps apart keep only the first ones, and count them all.
    CameraClock jumpy;
    jumpy.Restart(90000, PlayAt(0));
    for (int64_t s = 0; s <= int64_t(CameraClock::kMaxSteps) + 5; ++s) {
        const Camera camera{.offsetMs = double(s) * 1000};  // one second further ahead each time
        camera.Feed(jumpy, 1, s, s);
    }
    EXPECT_EQ(jumpy.Result().steps, CameraClock::kMaxSteps + 5);
    EXPECT_EQ(jumpy.Result().stepList.size(), CameraClock::kMaxSteps);
    EXPECT_FALSE(jumpy.Result().driftKnown) << "every segment one report";
}

// A new PLAY starts the time to the first report again; the camera's media clock starting
// afresh is no step, and the drift fit goes on across both.
TEST(CameraClockTest, ARestartIsANewTimeBaseWithinOneRun) {
    CameraClock clock;
    Camera camera{.ppm = -50};
    clock.Restart(90000, PlayAt(300));
    camera.Feed(clock, 5, 25);
    camera.rtpStart += 0x40000000;
    clock.Restart(90000, PlayAt(-29'000));  // PLAY again at 29 s
    camera.Feed(clock, 5, 60, 30);
    const CameraClock::Figures figures = clock.Result();
    EXPECT_EQ(figures.reports, 13u);
    EXPECT_NEAR(figures.firstAfterSeconds, 1.0, 1e-9);
    EXPECT_EQ(figures.steps, 0u);
    EXPECT_NEAR(figures.meanIntervalSeconds, 5.0, 1e-9) << "no interval across the PLAY";
    ASSERT_TRUE(figures.driftKnown);
    EXPECT_NEAR(figures.driftPpm, -50, 1.0);
}

std::vector<uint8_t> SenderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtp) {
    std::vector<uint8_t> out = {0x80, 200, 0x00, 0x06};
    for (uint64_t word : {uint64_t(ssrc), ntp >> 32, ntp & 0xFFFFFFFFu, uint64_t(rtp), uint64_t(0), uint64_t(0)})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(word >> shift));
    return out;
}

// The reports go through the reporter as the session hands them on: only the followed
// source's count, one heard before the source is settled counts once it is known, and a
// new source's clock is no step of the old one's.
TEST(CameraClockTest, TheReporterFollowsTheStreamsSource) {
    const auto report = [](ReceiverReporter& reporter, uint32_t ssrc, const Camera& camera, int64_t s) {
        const int64_t t = s * kNanos;
        reporter.OnRtcp(SenderReport(ssrc, camera.NtpAt(t), camera.RtpAt(t)), FromNanos(kMonotonicStart * kNanos + t),
                        FromNanos(kWallStart * kNanos + t));
    };
    const auto rtp = [](ReceiverReporter& reporter, uint32_t ssrc, uint16_t sequence, int64_t s) {
        reporter.OnRtp(ssrc, sequence, 0, FromNanos(kMonotonicStart * kNanos + s * kNanos));
    };
    const Camera own{.ppm = 340}, other{.offsetMs = 9000};

    ReceiverReporter announced(0xCAFEF00D);
    announced.Restart(90000, 0xBEEFu, PlayAt(0));
    for (int64_t s = 0; s <= 60; s += 5) {
        report(announced, 0xBEEF, own, s);
        report(announced, 0x1111, other, s + 1);
    }
    CameraClock::Figures figures = announced.Clock().Result();
    EXPECT_EQ(figures.reports, 13u);
    EXPECT_EQ(figures.steps, 0u);
    EXPECT_NEAR(figures.driftPpm, 340, 1.0);
    EXPECT_NEAR(figures.offsetMs, own.OffsetMsAt(60 * kNanos), 0.01);

    ReceiverReporter probation(0xCAFEF00D);
    probation.Restart(90000, std::nullopt, PlayAt(500));
    report(probation, 0x1111, other, 0);
    EXPECT_EQ(probation.Clock().Result().reports, 0u) << "no source yet";
    report(probation, 0x2222, own, 1);
    rtp(probation, 0x2222, 1, 2);
    rtp(probation, 0x2222, 2, 2);
    figures = probation.Clock().Result();
    EXPECT_EQ(figures.reports, 1u) << "the source's report heard in probation";
    EXPECT_NEAR(figures.firstAfterSeconds, 1.5, 1e-9);
    // Another source takes the stream over: its clock stands 9 s ahead, and that is no step.
    for (uint16_t sequence = 0; sequence < SsrcLock::kSwitchAfterPackets; ++sequence)
        rtp(probation, 0x3333, sequence, 3);
    report(probation, 0x3333, other, 6);
    figures = probation.Clock().Result();
    EXPECT_EQ(figures.reports, 2u);
    EXPECT_EQ(figures.steps, 0u);
    EXPECT_NEAR(figures.offsetMs, 9000, 0.01);
    EXPECT_NEAR(figures.firstAfterSeconds, 1.5, 1e-9) << "the same PLAY";
}

// Lines: comments (#), then "WALL HEX": our wall clock at the read and the packet.
TEST(CameraClockTest, TheTestCamerasReportsReadWhole) {
    constexpr const char* kFixture = "/tests/data/rtp/testcam-sender-reports.txt";
    std::ifstream in(std::string(VIDSONDE_SOURCE_DIR) + kFixture);
    ASSERT_TRUE(in.good()) << kFixture;
    struct Read {
        double wall;
        std::vector<uint8_t> packet;
    };
    std::vector<Read> reads;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Read read;
        std::string hex;
        fields >> read.wall >> hex;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            read.packet.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
        reads.push_back(read);
    }
    ASSERT_EQ(reads.size(), 2u);

    const auto first = FindSenderReport(reads[0].packet);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->ssrc, 0xDDBD342Au) << "as the SETUP answer announced";
    EXPECT_EQ(first->ntp, 0xEECF444BD27EE914u);
    EXPECT_EQ(first->ntpMiddle, 0x444BD27Eu);
    EXPECT_EQ(first->rtpTimestamp, 0xB6661D53u);

    // Camera and reader share the host's clock: the offset is the report's way through
    // loopback, a little below zero; about six seconds apart, no step.
    CameraClock clock;
    clock.Restart(90000, timespec{});
    for (const Read& read : reads) {
        const auto found = FindSenderReport(read.packet);
        ASSERT_TRUE(found.has_value());
        const timespec at{time_t(read.wall), long((read.wall - std::floor(read.wall)) * 1e9)};
        clock.OnSenderReport(found->ntp, found->rtpTimestamp, at, at);
    }
    const CameraClock::Figures figures = clock.Result();
    EXPECT_LE(figures.offsetMs, 0.0);
    EXPECT_GT(figures.offsetMs, -50.0);
    EXPECT_EQ(figures.steps, 0u);
    EXPECT_EQ(figures.firstAfterSeconds, -1) << "no PLAY time given";
    EXPECT_NEAR(figures.meanIntervalSeconds, 5.93, 0.01);

    // Cut anywhere before the RTP time stamp's end, or with a length that leaves it out, the
    // report is refused.
    const std::vector<uint8_t>& whole = reads[0].packet;
    for (size_t length = 0; length < 28; ++length) {
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(length));
        EXPECT_FALSE(FindSenderReport(cut).has_value()) << length;
    }
    for (uint8_t words = 0; words <= 6; ++words) {
        std::vector<uint8_t> shorter(whole.begin(), whole.begin() + 4 + words * 4);
        shorter[3] = words;
        EXPECT_EQ(FindSenderReport(shorter).has_value(), words >= 4) << int(words);
    }
}

}  // namespace
