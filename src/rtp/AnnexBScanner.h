#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "rtp/ByteReader.h"

/// Walks the NAL units of an Annex B byte stream (start codes 00 00 01, or 00 00 00 01) in
/// order, without copying them.
class AnnexBScanner {
public:
    explicit AnnexBScanner(std::span<const uint8_t> stream) : reader(stream) {}

    /// Moves past the next start code: `rest` runs from the first byte of that NAL unit to the
    /// end of the stream (it may be empty). False when no start code is left.
    bool Next(std::span<const uint8_t>& rest) {
        size_t zeros = 0;
        uint8_t byte = 0;
        while (reader.ReadU8(byte)) {
            if (byte == 0) {
                ++zeros;
                continue;
            }
            const bool startCode = byte == 1 && zeros >= 2;
            zeros = 0;
            if (!startCode) continue;
            rest = reader.Rest();
            return true;
        }
        return false;
    }

    /// The NAL unit at the front of `rest`: up to where 00 00 00, 00 00 01 or 00 00 02 begins
    /// (inside a unit the encoder must have broken such a run with an emulation prevention
    /// byte), and never longer than `limit`, so that a caller after a header need not scan a
    /// whole slice.
    static std::span<const uint8_t> Unit(std::span<const uint8_t> rest,
                                         size_t limit = std::numeric_limits<size_t>::max()) {
        const ByteReader bytes(rest);
        size_t end = 0;
        uint8_t a = 0, b = 0, c = 0;
        while (end < limit && bytes.PeekAt(end, a)) {
            if (a == 0 && bytes.PeekAt(end + 1, b) && b == 0 && bytes.PeekAt(end + 2, c) && c <= 2) break;
            ++end;
        }
        return rest.first(end);
    }

private:
    ByteReader reader;
};
