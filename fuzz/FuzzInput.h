#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "rtp/ByteReader.h"

/// A fuzzer's input read front to back. Reads past the end give zeros and empty spans, so a
/// target never has to tell a short input from a long one.
class FuzzInput {
public:
    /// Most places a stream is cut at; more add nothing but run time.
    static constexpr size_t kMaxCuts = 16;

    FuzzInput(const uint8_t* data, size_t size) : reader({data, size}) {}

    size_t Remaining() const { return reader.Remaining(); }
    uint8_t U8() {
        uint8_t value = 0;
        reader.ReadU8(value);
        return value;
    }
    uint16_t U16() {
        uint16_t value = 0;
        reader.ReadU16(value);
        return value;
    }
    uint32_t U32() {
        uint32_t value = 0;
        reader.ReadU32(value);
        return value;
    }
    /// The next `count` bytes, or as many as are left.
    std::span<const uint8_t> Bytes(size_t count) {
        std::span<const uint8_t> out;
        reader.Take(std::min(count, reader.Remaining()), out);
        return out;
    }
    std::span<const uint8_t> Rest() { return Bytes(reader.Remaining()); }

    /// A count byte (at most kMaxCuts) and that many 16-bit positions: where the stream that
    /// follows is cut into the pieces a connection delivers.
    std::vector<size_t> Cuts() {
        std::vector<size_t> cuts(U8() % (kMaxCuts + 1));
        for (size_t& cut : cuts) cut = U16();
        return cuts;
    }

    /// `stream` cut at `cuts` (taken modulo its length, in any order, repeats allowed).
    static std::vector<std::span<const uint8_t>> Split(std::span<const uint8_t> stream, std::vector<size_t> cuts) {
        for (size_t& cut : cuts) cut = stream.empty() ? 0 : cut % (stream.size() + 1);
        cuts.push_back(stream.size());
        std::sort(cuts.begin(), cuts.end());
        std::vector<std::span<const uint8_t>> pieces;
        size_t start = 0;
        for (size_t cut : cuts) {
            pieces.push_back(stream.subspan(start, cut - start));
            start = cut;
        }
        return pieces;
    }

    static std::string_view Text(std::span<const uint8_t> bytes) {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

private:
    ByteReader reader;
};
