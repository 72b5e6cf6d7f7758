#include "rtp/SliceType.h"

#include "rtp/AnnexBScanner.h"
#include "rtp/ByteReader.h"
#include "rtp/RbspBitReader.h"

namespace {

// Enough for every field read here even with emulation prevention bytes and the longest
// Exp-Golomb codes a valid stream has; the rest of a slice is never scanned.
constexpr size_t kHeaderBytes = 32;

constexpr uint8_t kH264SliceNonIdr = 1;
constexpr uint8_t kH264SlicePartitionA = 2;  // starts with the same slice header
constexpr uint8_t kH264SliceIdr = 5;
constexpr uint8_t kH264LastVcl = 5;
constexpr uint32_t kH264MaxSliceType = 9;

constexpr uint8_t kH265LastVcl = 31;
constexpr uint8_t kH265LastSlice = 21;  // 22..31 are reserved VCL types
constexpr uint8_t kH265FirstIrap = 16;
constexpr uint8_t kH265LastIrap = 23;
constexpr uint8_t kH265Pps = 34;
constexpr uint32_t kH265MaxSpsId = 15;

// ITU-T H.264 7.3.3: first_mb_in_slice ue(v), slice_type ue(v); 5..9 repeat 0..4 (all slices
// of the picture of one type).
SliceKind H264Slice(std::span<const uint8_t> nal) {
    RbspBitReader bits(nal.subspan(1));
    uint32_t firstMacroblock = 0;
    uint32_t type = 0;
    if (!bits.ReadUe(firstMacroblock) || !bits.ReadUe(type) || type > kH264MaxSliceType) return SliceKind::Unknown;
    switch (type % 5) {
    case 0:  // P
    case 3:  // SP
        return SliceKind::P;
    case 1: return SliceKind::B;
    default:  // I, SI
        return SliceKind::I;
    }
}

}  // namespace

const char* Name(SliceKind kind) {
    switch (kind) {
    case SliceKind::I: return "I";
    case SliceKind::P: return "P";
    case SliceKind::B: return "B";
    case SliceKind::Unknown: break;
    }
    return "?";
}

SliceKind SliceTypeReader::Read(H26xCodec codec, std::span<const uint8_t> annexB) {
    AnnexBScanner scanner(annexB);
    std::span<const uint8_t> rest;
    while (scanner.Next(rest)) {
        const std::span<const uint8_t> nal = AnnexBScanner::Unit(rest, kHeaderBytes);
        const ByteReader header(nal);
        uint8_t first = 0;
        if (!header.PeekAt(0, first)) continue;
        if (codec == H26xCodec::H264) {
            const uint8_t type = first & 0x1F;
            if (type == kH264SliceNonIdr || type == kH264SliceIdr || type == kH264SlicePartitionA)
                return H264Slice(nal);
            // Partitions B and C carry no slice type: the partition A before them was lost.
            if (type >= kH264SliceNonIdr && type <= kH264LastVcl) return SliceKind::Unknown;
            continue;
        }
        uint8_t second = 0;
        if (!header.PeekAt(1, second)) continue;
        const uint8_t type = (first >> 1) & 0x3F;
        // Units of other layers (nuh_layer_id > 0) follow the base layer's and have PPS ids of
        // their own.
        const bool baseLayer = (first & 1) == 0 && (second >> 3) == 0;
        if (!baseLayer) continue;
        if (type == kH265Pps) {
            LearnH265Pps(nal);
        } else if (type <= kH265LastVcl) {
            return type <= kH265LastSlice ? H265Slice(type, nal) : SliceKind::Unknown;
        }
    }
    return SliceKind::Unknown;
}

// ITU-T H.265 7.3.6.1 slice_segment_header, as far as slice_type.
SliceKind SliceTypeReader::H265Slice(uint8_t type, std::span<const uint8_t> nal) const {
    RbspBitReader bits(nal.subspan(2));
    uint32_t firstInPicture = 0;
    uint32_t pps = 0;
    if (!bits.ReadBit(firstInPicture) || firstInPicture == 0) return SliceKind::Unknown;
    // no_output_of_prior_pics_flag
    if (type >= kH265FirstIrap && type <= kH265LastIrap && !bits.Skip(1)) return SliceKind::Unknown;
    if (!bits.ReadUe(pps) || pps >= kMaxPpsIds) return SliceKind::Unknown;
    const uint8_t known = extraSliceHeaderBits[pps];
    // slice_reserved_flag[i]
    if (!bits.Skip(known == kUnseen ? 0 : known)) return SliceKind::Unknown;
    uint32_t sliceType = 0;
    if (!bits.ReadUe(sliceType)) return SliceKind::Unknown;
    switch (sliceType) {
    case 0: return SliceKind::B;
    case 1: return SliceKind::P;
    case 2: return SliceKind::I;
    default: return SliceKind::Unknown;
    }
}

// ITU-T H.265 7.3.2.3.1 pic_parameter_set_rbsp, as far as num_extra_slice_header_bits.
void SliceTypeReader::LearnH265Pps(std::span<const uint8_t> nal) {
    RbspBitReader bits(nal.subspan(2));
    uint32_t id = 0;
    uint32_t sps = 0;
    uint32_t extra = 0;
    // dependent_slice_segments_enabled_flag, output_flag_present_flag
    if (!bits.ReadUe(id) || id >= kMaxPpsIds || !bits.ReadUe(sps) || sps > kH265MaxSpsId || !bits.Skip(2) ||
        !bits.ReadBits(3, extra))
        return;
    extraSliceHeaderBits[id] = uint8_t(extra);
}
