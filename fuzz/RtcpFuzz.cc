// RTCP from the camera and the receiver reports sent back: sender reports found in compound
// packets, and a receiver reporter driven by RTP and RTCP arrivals, PLAYs and report times.
//
// Input: u32 own SSRC, then operations, each an opcode byte (taken modulo 4) and its fields
// (big-endian):
//   0 PLAY:    u32 clock rate, u8 flags (bit 0: an ssrc follows), [u32 announced ssrc]
//   1 RTP:     u32 ssrc, u16 sequence, u32 timestamp, u32 milliseconds since the last arrival
//   2 RTCP:    u16 length, the compound packet
//   3 report:  u8 flags (bit 0: the last report, with BYE), u32 milliseconds since the last event

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "FuzzInput.h"
#include "ManualClock.h"
#include "rtp/ByteReader.h"
#include "rtp/CameraClock.h"
#include "rtp/ReceiverReporter.h"
#include "rtp/RtcpPackets.h"

namespace {

constexpr time_t kWallAhead = 1'700'000'000;

void Check(bool condition) {
    if (!condition) std::abort();
}

// A report we send must be a sound compound packet: version 2 packets whose lengths add up to
// the whole, a receiver report first, and no sender report in it.
void CheckReport(const std::vector<uint8_t>& report) {
    ByteReader reader(report);
    bool first = true;
    while (reader.Remaining() > 0) {
        uint8_t head = 0, type = 0;
        uint16_t words = 0;
        Check(reader.ReadU8(head) && reader.ReadU8(type) && reader.ReadU16(words));
        Check((head >> 6) == 2);
        if (first) Check(type == 201);
        first = false;
        Check(reader.Skip(size_t(words) * 4));
    }
    Check(!FindSenderReport(report));
}

// Whatever the camera reports, the figures stay sound: steps kept within the cap, a drift
// only from enough reports, no negative interval on a clock that never goes back.
void CheckClock(const CameraClock::Figures& figures) {
    Check(figures.stepList.size() <= CameraClock::kMaxSteps && figures.stepList.size() <= figures.steps);
    Check(figures.steps < figures.reports || figures.reports == 0);
    Check(!figures.driftKnown || (figures.reports >= CameraClock::kMinDriftReports && std::isfinite(figures.driftPpm)));
    Check(figures.meanIntervalSeconds >= 0 && figures.maxIntervalSeconds >= 0);
    Check(std::isfinite(figures.offsetMs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    ManualClock clock;
    ReceiverReporter reporter(input.U32());
    while (input.Remaining() > 0) {
        switch (input.U8() % 4) {
        case 0: {
            const uint32_t clockRate = input.U32();
            std::optional<uint32_t> ssrc;
            if (input.U8() & 1) ssrc = input.U32();
            reporter.Restart(clockRate, ssrc, clock.Now());
            break;
        }
        case 1: {
            const uint32_t ssrc = input.U32();
            const uint16_t sequence = input.U16();
            const uint32_t timestamp = input.U32();
            clock.AdvanceMs(input.U32());
            reporter.OnRtp(ssrc, sequence, timestamp, clock.Now());
            break;
        }
        case 2: {
            const auto bytes = input.Bytes(input.U16());
            // Copied so that AddressSanitizer sees the packet's own end.
            const std::vector<uint8_t> compound(bytes.begin(), bytes.end());
            FindSenderReport(compound);
            // The wall clock moves with the monotonic one, a fixed way apart.
            const timespec now = clock.Now();
            reporter.OnRtcp(compound, now, timespec{now.tv_sec + kWallAhead, now.tv_nsec});
            CheckClock(reporter.Clock().Result());
            break;
        }
        case 3: {
            const bool last = input.U8() & 1;
            clock.AdvanceMs(input.U32());
            if (const auto report = reporter.Report(clock.Now(), "vidsonde@127.0.0.1", last)) CheckReport(*report);
            break;
        }
        }
    }
    return 0;
}
