#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

/// Bounds-checked cursor over bytes that came from the network. Every read returns false and
/// leaves the cursor where it was when the bytes are not there.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes(bytes) {}

    size_t Remaining() const { return bytes.size() - offset; }
    size_t Offset() const { return offset; }
    std::span<const uint8_t> Rest() const { return bytes.subspan(offset); }

    bool ReadU8(uint8_t& value) {
        if (Remaining() < 1) return false;
        value = bytes[offset++];
        return true;
    }
    bool ReadU16(uint16_t& value) {
        if (Remaining() < 2) return false;
        value = static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
        offset += 2;
        return true;
    }
    bool ReadU32(uint32_t& value) {
        if (Remaining() < 4) return false;
        value = (uint32_t(bytes[offset]) << 24) | (uint32_t(bytes[offset + 1]) << 16) |
                (uint32_t(bytes[offset + 2]) << 8) | uint32_t(bytes[offset + 3]);
        offset += 4;
        return true;
    }
    bool Skip(size_t count) {
        if (Remaining() < count) return false;
        offset += count;
        return true;
    }
    bool Take(size_t count, std::span<const uint8_t>& out) {
        if (Remaining() < count) return false;
        out = bytes.subspan(offset, count);
        offset += count;
        return true;
    }
    /// Reads a byte at an absolute position without moving the cursor.
    bool PeekAt(size_t position, uint8_t& value) const {
        if (position >= bytes.size()) return false;
        value = bytes[position];
        return true;
    }

private:
    std::span<const uint8_t> bytes;
    size_t offset = 0;
};
