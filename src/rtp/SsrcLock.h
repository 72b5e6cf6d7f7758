#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/// Which synchronisation source a parser follows. It locks on the source the SETUP answer
/// announced; without one, on the source that carries the stream: the first packets are held
/// in probation and the source with most of them wins (a camera may keep writing an older
/// session's packets into the channel, its first packet among them). Once locked, it moves
/// when the locked source falls (nearly) silent while one other keeps sending (an earlier
/// session's leftovers took the lock, or a camera announced a source it never uses). Pure
/// logic: the caller holds the packets the verdicts ask it to hold, and counts them as strays
/// once nothing is held any more (Holding() false) or another source took the lock.
class SsrcLock {
public:
    /// Packets one source needs over every other in probation to take the lock.
    static constexpr uint32_t kProbationLead = 2;
    /// Packets at most in probation; then the source with most of them takes the lock.
    static constexpr uint32_t kProbationPackets = 8;
    /// Packets from one other source that move the lock, when the locked source has sent at
    /// most 1/kSwitchRatio as many meanwhile; the other source's packets are held until then.
    /// At most kProbationPackets + kSwitchAfterPackets packets are ever held.
    static constexpr uint32_t kSwitchAfterPackets = 16;
    static constexpr uint32_t kSwitchRatio = 4;
    /// Sources told apart in probation; packets of further ones are strays.
    static constexpr size_t kMaxCandidates = 4;

    enum class Verdict {
        Take,      // the locked source
        Hold,      // no lock yet, or a source that may replace the locked one: keep it
        Drop,      // another source, told apart no further: a stray
        Locked,    // this packet ended the probation: the held packets of Ssrc() go on, then
                   // this one; held packets of other sources are strays
        Switched,  // the lock moved to this packet's source, its sequence starts afresh: its
                   // held packets go on, then this one; the others held are strays
    };
    static const char* Name(Verdict verdict) {
        switch (verdict) {
        case Verdict::Take: return "Take";
        case Verdict::Hold: return "Hold";
        case Verdict::Drop: return "Drop";
        case Verdict::Locked: return "Locked";
        case Verdict::Switched: return "Switched";
        }
        return "?";
    }

    /// A new PLAY: probation again; the count of switches stays.
    void Reset() {
        const uint64_t kept = switches;
        *this = SsrcLock{};
        switches = kept;
    }
    /// Locks on `ssrc` before any packet arrives.
    void Expect(uint32_t ssrc) {
        locked = true;
        this->ssrc = ssrc;
        candidatePackets = lockedPackets = 0;
    }
    Verdict Offer(uint32_t packetSsrc) {
        if (!locked) return Probe(packetSsrc);
        if (packetSsrc == ssrc) {
            // The locked source outsends the other one: it is no leftover, the other one is.
            if (candidatePackets > 0 && ++lockedPackets > candidatePackets) candidatePackets = lockedPackets = 0;
            return Verdict::Take;
        }
        if (candidatePackets > 0 && packetSsrc == candidate) {
            ++candidatePackets;
        } else {
            candidate = packetSsrc;
            candidatePackets = 1;
            lockedPackets = 0;
        }
        if (candidatePackets < kSwitchAfterPackets) return Verdict::Hold;
        if (lockedPackets * kSwitchRatio > candidatePackets) {
            // Both keep sending: the locked source stays, the other one's packets are strays.
            candidatePackets = lockedPackets = 0;
            return Verdict::Drop;
        }
        Expect(packetSsrc);
        ++switches;
        return Verdict::Switched;
    }

    bool Locked() const { return locked; }
    /// Whether packets are (to be) held: in probation, or while another source may take the lock.
    bool Holding() const { return !locked || candidatePackets > 0; }
    uint32_t Ssrc() const { return ssrc; }
    /// Moves of the lock since the lock was made (kept across Reset).
    uint64_t Switches() const { return switches; }

private:
    struct Candidate {
        uint32_t ssrc = 0;
        uint32_t packets = 0;
    };

    Verdict Probe(uint32_t packetSsrc) {
        Candidate* own = nullptr;
        for (size_t i = 0; i < heard; ++i)
            if (candidates[i].ssrc == packetSsrc) own = &candidates[i];
        if (own == nullptr) {
            if (heard == kMaxCandidates) return Verdict::Drop;
            own = &candidates[heard++];
            own->ssrc = packetSsrc;
        }
        ++own->packets;
        ++probed;
        // The leader, and how far ahead of the next one; the first heard wins a tie.
        const Candidate* best = &candidates[0];
        uint32_t second = 0;
        for (size_t i = 1; i < heard; ++i) {
            if (candidates[i].packets > best->packets) {
                second = best->packets;
                best = &candidates[i];
            } else if (candidates[i].packets > second) {
                second = candidates[i].packets;
            }
        }
        if (best->packets < second + kProbationLead && probed < kProbationPackets) return Verdict::Hold;
        Expect(best->ssrc);
        return Verdict::Locked;
    }

    bool locked = false;
    uint32_t ssrc = 0;
    uint32_t candidate = 0;
    uint32_t candidatePackets = 0;  // of `candidate` since it began to send
    uint32_t lockedPackets = 0;     // of the locked source meanwhile
    uint64_t switches = 0;
    std::array<Candidate, kMaxCandidates> candidates{};
    size_t heard = 0;
    uint32_t probed = 0;
};
