#pragma once

#include <cstdint>

/// Which synchronisation source a parser follows. It locks on the source the SETUP answer
/// announced, or else on the first one heard. When the locked source falls silent while one
/// other keeps sending (packets left over from an earlier session captured the lock, or a
/// camera announced a source it never uses), it moves to that one.
class SsrcLock {
public:
    /// Packets in a row from one other source, with none from the locked one, that move the lock.
    static constexpr int kSwitchAfterPackets = 16;

    enum class Verdict {
        Take,      // the locked source
        Drop,      // another source
        Switched,  // the lock moved to this packet's source; its sequence starts afresh
    };

    void Reset() { *this = SsrcLock{}; }
    /// Locks on `ssrc` before any packet arrives.
    void Expect(uint32_t ssrc) {
        locked = true;
        this->ssrc = ssrc;
        candidateRun = 0;
    }
    Verdict Offer(uint32_t packetSsrc) {
        if (!locked) {
            Expect(packetSsrc);
            return Verdict::Take;
        }
        if (packetSsrc == ssrc) {
            candidateRun = 0;
            return Verdict::Take;
        }
        if (candidateRun > 0 && packetSsrc == candidate) {
            ++candidateRun;
        } else {
            candidate = packetSsrc;
            candidateRun = 1;
        }
        if (candidateRun < kSwitchAfterPackets) return Verdict::Drop;
        Expect(packetSsrc);
        ++switches;
        return Verdict::Switched;
    }

    bool Locked() const { return locked; }
    uint32_t Ssrc() const { return ssrc; }
    /// Moves of the lock since the parser was made (kept across Reset by the parser).
    uint64_t Switches() const { return switches; }

private:
    bool locked = false;
    uint32_t ssrc = 0;
    uint32_t candidate = 0;
    int candidateRun = 0;
    uint64_t switches = 0;
};
