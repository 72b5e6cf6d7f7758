#include "rtp/H26xCodecGuess.h"

#include "rtp/ByteReader.h"

namespace {

// H.264 (H.264 table 7-1, RFC 6184 5.4).
constexpr uint8_t kH264NonIdrSlice = 1;
constexpr uint8_t kH264IdrSlice = 5;
constexpr uint8_t kH264Sei = 6;
constexpr uint8_t kH264Sps = 7;
constexpr uint8_t kH264Pps = 8;
constexpr uint8_t kH264Delimiter = 9;
constexpr uint8_t kH264Filler = 12;
constexpr uint8_t kH264StapA = 24;
constexpr uint8_t kH264FuA = 28;
constexpr uint8_t kForbiddenBit = 0x80;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr uint8_t kH264FuReserved = 0x20;

// H.265 (H.265 table 7-1, RFC 7798 4.4).
constexpr uint8_t kH265LastVcl = 21;  // 10-15 and 22-31 are reserved
constexpr uint8_t kH265FirstReservedVcl = 10;
constexpr uint8_t kH265FirstIrap = 16;
constexpr uint8_t kH265Vps = 32;
constexpr uint8_t kH265Pps = 34;
constexpr uint8_t kH265LastNonVcl = 40;  // up to suffix SEI; 41-47 reserved
constexpr uint8_t kH265Aggregate = 48;
constexpr uint8_t kH265Fragment = 49;

// A whole H.264 NAL unit header of a type cameras send (not an aggregate or fragment).
bool H264Unit(uint8_t header) {
    if (header & kForbiddenBit) return false;
    const uint8_t type = header & 0x1F;
    const bool referenced = (header & 0x60) != 0;
    switch (type) {
    case kH264NonIdrSlice: return true;
    case kH264IdrSlice:
    case kH264Sps:
    case kH264Pps: return referenced;
    case kH264Sei:
    case kH264Delimiter:
    case kH264Filler: return !referenced;
    default: return false;
    }
}

// A whole H.265 NAL unit header (two bytes) of a defined type, not an aggregate or fragment.
bool H265Unit(uint8_t header0, uint8_t header1) {
    if (header0 & kForbiddenBit) return false;
    const uint8_t type = (header0 >> 1) & 0x3F;
    const uint8_t layer = uint8_t(((header0 & 1) << 5) | (header1 >> 3));
    const uint8_t tid = header1 & 7;
    if (layer != 0 || tid == 0) return false;
    const bool vcl = type <= kH265LastVcl && !(type >= kH265FirstReservedVcl && type < kH265FirstIrap);
    if (!vcl && (type < kH265Vps || type > kH265LastNonVcl)) return false;
    // Random-access pictures and parameter sets belong to temporal layer 0.
    const bool layerZeroOnly =
        (type >= kH265FirstIrap && type <= kH265LastVcl) || (type >= kH265Vps && type <= kH265Pps);
    return !layerZeroOnly || tid == 1;
}

bool StartAndEnd(uint8_t fuHeader) { return (fuHeader & (kFuStart | kFuEnd)) == (kFuStart | kFuEnd); }

}  // namespace

bool H26xCodecGuess::FitsH264(std::span<const uint8_t> payload) {
    ByteReader reader(payload);
    uint8_t header = 0;
    if (!reader.ReadU8(header) || (header & kForbiddenBit) || reader.Remaining() == 0) return false;
    switch (header & 0x1F) {
    case kH264StapA: {
        // The first unit inside: its size, then a header of its own.
        uint16_t size = 0;
        uint8_t inner = 0;
        return reader.ReadU16(size) && size >= 2 && size <= reader.Remaining() && reader.ReadU8(inner) &&
               H264Unit(inner);
    }
    case kH264FuA: {
        //  FU indicator      FU header
        // |F|NRI|  Type   | |S|E|R|  Type   |
        uint8_t fuHeader = 0;
        if (!reader.ReadU8(fuHeader) || (fuHeader & kH264FuReserved) || StartAndEnd(fuHeader)) return false;
        return H264Unit(uint8_t((header & 0xE0) | (fuHeader & 0x1F)));
    }
    default: return H264Unit(header);
    }
}

bool H26xCodecGuess::FitsH265(std::span<const uint8_t> payload) {
    ByteReader reader(payload);
    uint8_t header0 = 0;
    uint8_t header1 = 0;
    if (!reader.ReadU8(header0) || !reader.ReadU8(header1) || reader.Remaining() == 0) return false;
    const uint8_t type = (header0 >> 1) & 0x3F;
    if (type == kH265Aggregate || type == kH265Fragment) {
        // The payload header itself: F 0, layer id 0, TID not 0.
        if ((header0 & kForbiddenBit) || (header0 & 1) || (header1 >> 3) != 0 || (header1 & 7) == 0) return false;
    }
    if (type == kH265Aggregate) {
        uint16_t size = 0;
        uint8_t inner0 = 0;
        uint8_t inner1 = 0;
        return reader.ReadU16(size) && size >= 3 && size <= reader.Remaining() && reader.ReadU8(inner0) &&
               reader.ReadU8(inner1) && H265Unit(inner0, inner1);
    }
    if (type == kH265Fragment) {
        //  FU header
        // |S|E|  FuType   |
        uint8_t fuHeader = 0;
        if (!reader.ReadU8(fuHeader) || StartAndEnd(fuHeader)) return false;
        return H265Unit(uint8_t((header0 & 0x81) | ((fuHeader & 0x3F) << 1)), header1);
    }
    return H265Unit(header0, header1);
}

std::optional<H26xCodec> H26xCodecGuess::Leader() const {
    if (decided) return decided;
    if (h264Votes > h265Votes) return H26xCodec::H264;
    if (h265Votes > h264Votes) return H26xCodec::H265;
    return std::nullopt;
}

void H26xCodecGuess::Offer(std::span<const uint8_t> payload) {
    if (decided) return;
    ++offered;
    const bool h264 = FitsH264(payload);
    const bool h265 = FitsH265(payload);
    if (h264 == h265) return;
    (h264 ? h264Votes : h265Votes) += 1;
    if (h264Votes - h265Votes >= kLead) decided = H26xCodec::H264;
    if (h265Votes - h264Votes >= kLead) decided = H26xCodec::H265;
}
