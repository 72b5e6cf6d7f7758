#include "rtp/ReceptionStatistics.h"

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

    jitter.Update(timestamp, arrival);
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
