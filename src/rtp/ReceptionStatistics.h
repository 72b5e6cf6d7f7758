#pragma once

#include <cstdint>
#include <ctime>

#include "rtp/InterarrivalJitter.h"
#include "rtp/SequenceNumbers.h"

/// What a receiver report says about one source (RFC 3550 appendix A.3 and A.8): the extended
/// highest sequence number, cumulative and fractional loss, and the interarrival jitter. The
/// numbers are judged as the packet path judges them (appendix A.1): a lone far packet is not
/// received, two in order after a far jump begin the sequence again.
class ReceptionStatistics {
public:
    /// `clockRate` of the stream in Hz; 0 leaves the jitter at 0.
    explicit ReceptionStatistics(uint32_t clockRate = 0) : jitter(clockRate) {}

    /// One packet of the source, in arrival order.
    void Update(uint16_t sequence, uint32_t timestamp, const timespec& arrival);

    bool Started() const { return started; }
    uint32_t ExtendedHighest() const { return cycles + maxSequence; }
    uint64_t Received() const { return received; }
    /// Expected minus received since the first packet; a negative figure (duplicates) is 0.
    uint32_t CumulativeLost() const;
    /// Loss since the previous call, in 1/256 (the report's 8-bit fraction); moves the interval on.
    uint8_t TakeFractionLost();
    /// Interarrival jitter in timestamp units, as the report carries it.
    uint32_t Jitter() const { return static_cast<uint32_t>(jitter.Units()); }

private:
    bool started = false;
    uint16_t maxSequence = 0;
    uint32_t baseSequence = 0;
    uint32_t cycles = 0;  // count of wraps, shifted left by 16
    uint64_t received = 0;
    uint64_t expectedPrior = 0;
    uint64_t receivedPrior = 0;
    InterarrivalJitter jitter;
    SequenceNumbers sequences;
};
