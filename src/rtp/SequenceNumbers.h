#pragma once

#include <bitset>
#include <cstdint>

/// 16-bit RTP sequence-number arithmetic, with the wrap at 65535 written once, and a record of
/// which recent numbers have arrived so that late and repeated packets are told from losses.
class SequenceNumbers {
public:
    /// How far back a packet still counts as late (reordered) rather than as a wrap-around.
    static constexpr int kLateWindow = 100;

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
        Late,       // one of the skipped numbers arrived after all
        Duplicate,  // this number arrived before (or precedes the first one)
    };
    static const char* Name(Arrival arrival) {
        switch (arrival) {
            case Arrival::First: return "First";
            case Arrival::Forward: return "Forward";
            case Arrival::Late: return "Late";
            case Arrival::Duplicate: return "Duplicate";
        }
        return "?";
    }

    struct Result {
        Arrival arrival;
        uint32_t gap;  // only for Forward
    };

    /// Records one arriving number and says what it was.
    Result Accept(uint16_t sequence) {
        if (!started) {
            started = true;
            newest = sequence;
            // Numbers before the first one were never counted lost; treat them as seen.
            arrived.set();
            return {Arrival::First, 0};
        }
        int behind = -Diff(sequence, newest);
        if (behind == 0) return {Arrival::Duplicate, 0};
        if (behind > 0 && behind <= kLateWindow) {
            if (arrived.test(behind)) return {Arrival::Duplicate, 0};
            arrived.set(behind);
            return {Arrival::Late, 0};
        }
        uint32_t gap = Gap(sequence, newest);
        if (gap + 1 >= arrived.size()) {
            arrived.reset();
        } else {
            arrived <<= gap + 1;
        }
        arrived.set(0);
        newest = sequence;
        return {Arrival::Forward, gap};
    }

    void Reset() {
        started = false;
        newest = 0;
        arrived.reset();
    }

    uint16_t Newest() const { return newest; }

private:
    bool started = false;
    uint16_t newest = 0;
    std::bitset<128> arrived;  // bit i: newest - i has arrived
};
