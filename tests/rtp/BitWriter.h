#pragma once

// Writes H.264/H.265 syntax by hand for tests that need what no encoder on this machine writes
// (extra slice header bits, predicted reference picture sets, every VUI field), with the
// emulation prevention a real encoder puts in.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace rtp_test {

class BitWriter {
public:
    /// u(n), first bit highest.
    BitWriter& Bits(unsigned count, uint64_t value) {
        for (unsigned i = count; i-- > 0;) bits.push_back(((value >> i) & 1u) != 0);
        return *this;
    }
    BitWriter& Flag(bool value) { return Bits(1, value ? 1 : 0); }
    /// ue(v).
    BitWriter& Ue(uint32_t value) {
        const uint64_t code = uint64_t(value) + 1;
        unsigned length = 0;
        while ((code >> length) > 1) ++length;
        Bits(length, 0);
        return Bits(length + 1, code);
    }
    /// se(v).
    BitWriter& Se(int32_t value) {
        return Ue(value > 0 ? uint32_t(2 * int64_t(value) - 1) : uint32_t(-2 * int64_t(value)));
    }

    /// The NAL unit: `header`, then the bits with rbsp_trailing_bits, with an emulation
    /// prevention byte wherever two zero bytes would be followed by a byte up to 3.
    std::vector<uint8_t> Nal(std::initializer_list<uint8_t> header) const {
        std::vector<bool> all = bits;
        all.push_back(true);
        while (all.size() % 8 != 0) all.push_back(false);
        std::vector<uint8_t> nal(header);
        unsigned zeros = 0;
        for (size_t i = 0; i < all.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t b = 0; b < 8; ++b) byte = uint8_t((byte << 1) | (all[i + b] ? 1 : 0));
            if (zeros >= 2 && byte <= 3) {
                nal.push_back(3);
                zeros = 0;
            }
            nal.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return nal;
    }

private:
    std::vector<bool> bits;
};

/// NAL units joined into an Annex B access unit with 4-byte start codes, as VideoFrameH26x holds it.
inline std::vector<uint8_t> AnnexB(std::initializer_list<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> unit;
    for (const auto& nal : nals) {
        for (uint8_t byte : {0, 0, 0, 1}) unit.push_back(byte);
        for (uint8_t byte : nal) unit.push_back(byte);
    }
    return unit;
}

}  // namespace rtp_test
