#include "rtp/ReceptionStatistics.h"

void ReceptionStatistics::Update(uint16_t sequence, uint32_t timestamp, const timespec& arrival) {
    switch (sequences.Accept(sequence).arrival) {
    case SequenceNumbers::Arrival::First:
        started = true;
        baseSequence = sequence;
        maxSequence = sequence;
        break;
    case SequenceNumbers::Arrival::Restart: {
        // The stray packet before this one was the first of the new sequence (A.1 init_seq):
        // the report's figures start again from it.
        const auto first = static_cast<uint16_t>(sequence - 1);
        baseSequence = first;
        maxSequence = sequence;
        cycles = sequence < first ? 1u << 16 : 0;
        received = 1;
        expectedPrior = receivedPrior = 0;
        break;
    }
    case SequenceNumbers::Arrival::Forward:
        if (sequence < maxSequence) cycles += 1u << 16;  // wrapped
        maxSequence = sequence;
        break;
    case SequenceNumbers::Arrival::Stray:
        // Not (yet) a packet of this sequence: neither received nor timed.
        return;
    case SequenceNumbers::Arrival::Late:
    case SequenceNumbers::Arrival::Duplicate: break;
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
