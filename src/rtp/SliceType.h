#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/VideoFrameH26x.h"

/// The coding type of a slice, as far as a report cares: SP counts as P and SI as I.
enum class SliceKind : uint8_t { Unknown, I, P, B };

/// "I", "P", "B" or "?".
const char* Name(SliceKind kind);

/// Reads the slice type of the first slice of an Annex B access unit. H.265 needs
/// num_extra_slice_header_bits of the PPS the slice refers to: the reader remembers what it
/// learnt from PPS NAL units seen in earlier (or this) access units, per PPS id (64 ids max).
/// A slice naming a PPS not seen yet is read as if it had no extra bits, which is what encoders
/// write; a PPS that comes after the first slice of its access unit is not read.
///
/// Called on every frame: it scans only up to the first slice, reads at most a few dozen bytes
/// of each unit and never allocates.
class SliceTypeReader {
public:
    /// Unknown when the access unit has no slice, its first slice is not the first of its
    /// picture (the front was lost), or the header is cut short or out of range.
    SliceKind Read(H26xCodec codec, std::span<const uint8_t> annexB);

private:
    static constexpr size_t kMaxPpsIds = 64;
    static constexpr uint8_t kUnseen = 0xFF;

    SliceKind H265Slice(uint8_t type, std::span<const uint8_t> nal) const;
    void LearnH265Pps(std::span<const uint8_t> nal);

    /// num_extra_slice_header_bits of each H.265 PPS id, kUnseen before its PPS came.
    std::array<uint8_t, kMaxPpsIds> extraSliceHeaderBits = MakeUnseen();

    static constexpr std::array<uint8_t, kMaxPpsIds> MakeUnseen() {
        std::array<uint8_t, kMaxPpsIds> table{};
        table.fill(kUnseen);
        return table;
    }
};
