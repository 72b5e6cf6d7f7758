#include "rtp/ReceptionStatistics.h"

#include <cmath>

#include "rtp/SequenceNumbers.h"

void ReceptionStatistics::Update(uint16_t sequence, uint32_t timestamp, const timespec& arrival) {
    if (!started) {
        started = true;
        baseSequence = sequence;
        maxSequence = sequence;
    } else if (SequenceNumbers::IsNewer(sequence, maxSequence)) {
        if (sequence < maxSequence) cycles += 1u << 16;  // wrapped
        maxSequence = sequence;
    }
    received += 1;

    if (clockRate == 0) return;
    // Transit time in timestamp units; only differences between packets matter.
    const double arrivalUnits = (double(arrival.tv_sec) + double(arrival.tv_nsec) / 1e9) * clockRate;
    const double transit = arrivalUnits - double(timestamp);
    if (haveTransit) {
        // Timestamps wrap at 2^32 units, any number of times over a long silence: the
        // difference counts only modulo 2^32, which also keeps the jitter within its field.
        constexpr double kWrap = 4294967296.0;
        const double d = std::remainder(transit - lastTransit, kWrap);
        jitter += (std::fabs(d) - jitter) / 16.0;
    }
    lastTransit = transit;
    haveTransit = true;
}

uint32_t ReceptionStatistics::CumulativeLost() const {
    if (!started) return 0;
    const uint64_t expected = uint64_t(ExtendedHighest()) - baseSequence + 1;
    if (received >= expected) return 0;
    const uint64_t lost = expected - received;
    // The report's field holds 24 bits.
    return lost > 0x7FFFFF ? 0x7FFFFF : static_cast<uint32_t>(lost);
}

uint8_t ReceptionStatistics::TakeFractionLost() {
    if (!started) return 0;
    const uint64_t expected = uint64_t(ExtendedHighest()) - baseSequence + 1;
    const uint64_t expectedInterval = expected - expectedPrior;
    const uint64_t receivedInterval = received - receivedPrior;
    expectedPrior = expected;
    receivedPrior = received;
    if (expectedInterval == 0 || receivedInterval >= expectedInterval) return 0;
    return static_cast<uint8_t>(((expectedInterval - receivedInterval) << 8) / expectedInterval);
}
