#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

/// Bit cursor over the payload of one H.264/H.265 NAL unit as it travels (emulation prevention
/// bytes still in it, which the reader skips). Reads return false, with the value untouched,
/// when the bits are not there; an Exp-Golomb code longer than 32 bits counts as not there, so
/// a camera cannot make a read run long or overflow.
class RbspBitReader {
public:
    explicit RbspBitReader(std::span<const uint8_t> bytes) : bytes(bytes) {}

    bool ReadBit(uint32_t& bit) {
        if (bitInByte == 0 && !NextByte()) return false;
        --bitInByte;
        bit = (current >> bitInByte) & 1u;
        return true;
    }
    /// Up to 32 bits, first bit highest.
    bool ReadBits(unsigned count, uint32_t& value) {
        if (count > 32) return false;
        uint32_t result = 0;
        for (unsigned i = 0; i < count; ++i) {
            uint32_t bit = 0;
            if (!ReadBit(bit)) return false;
            result = (result << 1) | bit;
        }
        value = result;
        return true;
    }
    bool Skip(unsigned count) {
        uint32_t ignored = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (!ReadBit(ignored)) return false;
        }
        return true;
    }
    /// ue(v).
    bool ReadUe(uint32_t& value) {
        constexpr unsigned kMaxLeadingZeros = 31;
        unsigned zeros = 0;
        uint32_t bit = 0;
        for (;;) {
            if (!ReadBit(bit)) return false;
            if (bit != 0) break;
            if (++zeros > kMaxLeadingZeros) return false;
        }
        uint32_t suffix = 0;
        if (!ReadBits(zeros, suffix)) return false;
        value = static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + suffix);
        return true;
    }
    /// se(v).
    bool ReadSe(int32_t& value) {
        uint32_t code = 0;
        if (!ReadUe(code)) return false;
        const int64_t magnitude = (int64_t(code) + 1) / 2;
        value = static_cast<int32_t>((code & 1u) != 0 ? magnitude : -magnitude);
        return true;
    }

private:
    bool NextByte() {
        if (offset >= bytes.size()) return false;
        // 00 00 03: the 03 was put in so that no start code appears inside the unit.
        if (zeros >= 2 && bytes[offset] == 3) {
            zeros = 0;
            if (++offset >= bytes.size()) return false;
        }
        current = bytes[offset++];
        zeros = current == 0 ? zeros + 1 : 0;
        bitInByte = 8;
        return true;
    }

    std::span<const uint8_t> bytes;
    size_t offset = 0;
    unsigned zeros = 0;
    uint8_t current = 0;
    unsigned bitInByte = 0;
};
