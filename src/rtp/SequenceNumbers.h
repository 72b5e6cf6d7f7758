#pragma once

#include <bitset>
#include <cstdint>

/// 16-bit RTP sequence-number arithmetic, with the wrap at 65535 written once, and the receiver's
/// view of one sequence after RFC 3550 appendix A.1: which recent numbers have arrived, so that
/// late and repeated packets are told from losses, and when a far jump is a new sequence.
class SequenceNumbers {
public:
    /// A step forward up to this many numbers is the same sequence, the skipped ones lost.
    static constexpr int kMaxDropout = 3000;
    /// How far back a packet still counts as late (reordered); further back is a jump.
    static constexpr int kMaxMisorder = 100;

    /// Serial difference a - b: positive when a is newer than b, within half the number space.
    static int16_t Diff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }
    static bool IsNewer(uint16_t a, uint16_t b) { return Diff(a, b) > 0; }
    static uint16_t Next(uint16_t sequence) { return static_cast<uint16_t>(sequence + 1); }
    /// True when `sequence` is the direct successor of `previous` (65535 is followed by 0).
    static bool Follows(uint16_t sequence, uint16_t previous) { return sequence == Next(previous); }
    /// Numbers skipped going forward from `last` to `sequence`, across the wrap: 65535 -> 0 is
    /// 0, 65534 -> 1 is 2, and a step backwards counts as a wrap-around.
    static uint32_t Gap(uint16_t sequence, uint16_t last) { return static_cast<uint16_t>(sequence - last - 1); }

    enum class Arrival {
        First,      // nothing seen since Reset
        Forward,    // newer than every number so far; `gap` numbers were skipped
        Late,       // older than the newest and not seen yet; `gap` 1 when it fills a counted loss
        Duplicate,  // this number arrived before
        Stray,      // far from the sequence and alone so far: ignored
        Restart,    // follows the stray one before it: the two begin a new sequence
    };
    static const char* Name(Arrival arrival) {
        switch (arrival) {
        case Arrival::First: return "First";
        case Arrival::Forward: return "Forward";
        case Arrival::Late: return "Late";
        case Arrival::Duplicate: return "Duplicate";
        case Arrival::Stray: return "Stray";
        case Arrival::Restart: return "Restart";
        }
        return "?";
    }

    struct Result {
        Arrival arrival;
        uint32_t gap;  // Forward: numbers skipped; Late: 1 when a loss was counted for it
    };

    /// Records one arriving number and says what it was.
    Result Accept(uint16_t sequence) {
        if (!started) {
            Begin(sequence, 1);
            return {Arrival::First, 0};
        }
        const auto ahead = static_cast<uint16_t>(sequence - newest);
        if (ahead == 0) return {Arrival::Duplicate, 0};
        if (ahead < kMaxDropout) {
            const uint32_t gap = ahead - 1u;
            if (ahead >= arrived.size()) {
                arrived.reset();
            } else {
                arrived <<= ahead;
            }
            arrived.set(0);
            newest = sequence;
            depth = depth + ahead > kHistory ? kHistory : depth + ahead;
            probing = false;
            return {Arrival::Forward, gap};
        }
        const int behind = 65536 - ahead;
        if (behind <= kMaxMisorder) {
            if (arrived.test(size_t(behind))) return {Arrival::Duplicate, 0};
            arrived.set(size_t(behind));
            // Numbers before the first one were never counted lost.
            return {Arrival::Late, uint32_t(behind) < depth ? 1u : 0u};
        }
        // A jump beyond the limits: one packet of it is a stray, two in order a new sequence.
        if (probing && sequence == probe) {
            Begin(sequence, 2);
            return {Arrival::Restart, 0};
        }
        probing = true;
        probe = Next(sequence);
        return {Arrival::Stray, 0};
    }

    void Reset() {
        started = false;
        probing = false;
        newest = 0;
        depth = 0;
        arrived.reset();
    }

    uint16_t Newest() const { return newest; }

private:
    static constexpr uint32_t kHistory = 128;

    /// A sequence whose newest number is `sequence`, with `known` numbers up to it arrived.
    void Begin(uint16_t sequence, uint32_t known) {
        started = true;
        probing = false;
        newest = sequence;
        depth = known;
        arrived.reset();
        for (uint32_t i = 0; i < known; ++i) arrived.set(i);
    }

    bool started = false;
    bool probing = false;
    uint16_t probe = 0;  // the number that would confirm a stray as a new sequence
    uint16_t newest = 0;
    uint32_t depth = 0;             // numbers from the first one to the newest, at most kHistory
    std::bitset<kHistory> arrived;  // bit i: newest - i has arrived
};
