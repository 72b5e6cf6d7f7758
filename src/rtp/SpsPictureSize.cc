#include "rtp/SpsPictureSize.h"

#include "rtp/ByteReader.h"
#include "rtp/RbspBitReader.h"

namespace {

constexpr uint8_t kH264SpsType = 7;
constexpr uint8_t kH265SpsType = 33;
// Larger than any level allows (H.264 level 6.2 and H.265 level 6.2 stay far below), so a
// value beyond it is a damaged unit rather than a picture.
constexpr uint32_t kMaxPictureSide = 16384;
constexpr uint32_t kMaxMacroblocks = kMaxPictureSide / 16;
// H.264 allows at most 255 offsets in a picture order count cycle.
constexpr uint32_t kMaxRefFramesInCycle = 255;
constexpr uint32_t kMaxSubLayers = 7;

struct ChromaScale {
    uint32_t x = 1;
    uint32_t y = 1;
};

/// SubWidthC and SubHeightC of a chroma format (0 or a separate colour plane: no scaling).
ChromaScale Subsampling(uint32_t chromaFormat) {
    switch (chromaFormat) {
    case 1: return {2, 2};
    case 2: return {2, 1};
    default: return {1, 1};
    }
}

bool SkipScalingList(RbspBitReader& bits, int size) {
    int32_t last = 8;
    int32_t next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int32_t delta = 0;
            // delta_scale lies in -128..127; anything else is a damaged unit.
            if (!bits.ReadSe(delta) || delta < -128 || delta > 127) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

bool HasChromaInfo(uint32_t profile) {
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
    }
}

// ITU-T H.264 7.3.2.1.1 seq_parameter_set_data, read as far as the cropping window.
std::optional<PictureSize> H264Size(std::span<const uint8_t> nal) {
    RbspBitReader bits(nal.subspan(1));
    uint32_t profile = 0;
    uint32_t value = 0;
    if (!bits.ReadBits(8, profile) || !bits.Skip(16) || !bits.ReadUe(value)) return std::nullopt;
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    if (HasChromaInfo(profile)) {
        if (!bits.ReadUe(chromaFormat) || chromaFormat > 3) return std::nullopt;
        if (chromaFormat == 3) {
            if (!bits.ReadBit(value)) return std::nullopt;
            separatePlanes = value != 0;
        }
        uint32_t scalingPresent = 0;
        // bit depths, qpprime_y_zero_transform_bypass_flag
        if (!bits.ReadUe(value) || !bits.ReadUe(value) || !bits.Skip(1) || !bits.ReadBit(scalingPresent))
            return std::nullopt;
        if (scalingPresent != 0) {
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                uint32_t listPresent = 0;
                if (!bits.ReadBit(listPresent)) return std::nullopt;
                if (listPresent != 0 && !SkipScalingList(bits, i < 6 ? 16 : 64)) return std::nullopt;
            }
        }
    }
    uint32_t pocType = 0;
    if (!bits.ReadUe(value) || !bits.ReadUe(pocType)) return std::nullopt;
    if (pocType == 0) {
        if (!bits.ReadUe(value)) return std::nullopt;
    } else if (pocType == 1) {
        int32_t offset = 0;
        uint32_t cycle = 0;
        if (!bits.Skip(1) || !bits.ReadSe(offset) || !bits.ReadSe(offset) || !bits.ReadUe(cycle) ||
            cycle > kMaxRefFramesInCycle)
            return std::nullopt;
        for (uint32_t i = 0; i < cycle; ++i) {
            if (!bits.ReadSe(offset)) return std::nullopt;
        }
    }
    uint32_t widthMbs = 0;
    uint32_t heightUnits = 0;
    uint32_t frameMbsOnly = 0;
    // max_num_ref_frames, gaps_in_frame_num_value_allowed_flag
    if (!bits.ReadUe(value) || !bits.Skip(1) || !bits.ReadUe(widthMbs) || !bits.ReadUe(heightUnits) ||
        !bits.ReadBit(frameMbsOnly))
        return std::nullopt;
    if (widthMbs >= kMaxMacroblocks || heightUnits >= kMaxMacroblocks) return std::nullopt;
    if (frameMbsOnly == 0 && !bits.Skip(1)) return std::nullopt;  // mb_adaptive_frame_field_flag
    uint32_t cropping = 0;
    if (!bits.Skip(1) || !bits.ReadBit(cropping)) return std::nullopt;  // direct_8x8_inference_flag
    const uint32_t fieldFactor = 2 - frameMbsOnly;
    uint32_t width = (widthMbs + 1) * 16;
    uint32_t height = fieldFactor * (heightUnits + 1) * 16;
    if (cropping != 0) {
        uint32_t left = 0, right = 0, top = 0, bottom = 0;
        if (!bits.ReadUe(left) || !bits.ReadUe(right) || !bits.ReadUe(top) || !bits.ReadUe(bottom)) return std::nullopt;
        const ChromaScale scale = Subsampling(separatePlanes ? 0 : chromaFormat);
        const uint64_t cropX = uint64_t(scale.x) * (uint64_t(left) + right);
        const uint64_t cropY = uint64_t(scale.y) * fieldFactor * (uint64_t(top) + bottom);
        if (cropX >= width || cropY >= height) return std::nullopt;
        width -= static_cast<uint32_t>(cropX);
        height -= static_cast<uint32_t>(cropY);
    }
    return PictureSize{width, height};
}

// ITU-T H.265 7.3.2.2.1 seq_parameter_set_rbsp, with profile_tier_level (7.3.3), as far as the
// conformance window.
std::optional<PictureSize> H265Size(std::span<const uint8_t> nal) {
    if (nal.size() < 2) return std::nullopt;
    RbspBitReader bits(nal.subspan(2));
    uint32_t subLayersMinus1 = 0;
    uint32_t value = 0;
    if (!bits.Skip(4) || !bits.ReadBits(3, subLayersMinus1) || !bits.Skip(1)) return std::nullopt;
    if (subLayersMinus1 >= kMaxSubLayers) return std::nullopt;
    // General profile, tier and level: 88 bits of profile, 8 of level.
    if (!bits.Skip(96)) return std::nullopt;
    uint32_t profilePresent[kMaxSubLayers] = {};
    uint32_t levelPresent[kMaxSubLayers] = {};
    for (uint32_t i = 0; i < subLayersMinus1; ++i) {
        if (!bits.ReadBit(profilePresent[i]) || !bits.ReadBit(levelPresent[i])) return std::nullopt;
    }
    if (subLayersMinus1 > 0 && !bits.Skip(2 * (8 - subLayersMinus1))) return std::nullopt;
    for (uint32_t i = 0; i < subLayersMinus1; ++i) {
        if (profilePresent[i] != 0 && !bits.Skip(88)) return std::nullopt;
        if (levelPresent[i] != 0 && !bits.Skip(8)) return std::nullopt;
    }
    uint32_t chromaFormat = 0;
    if (!bits.ReadUe(value) || !bits.ReadUe(chromaFormat) || chromaFormat > 3) return std::nullopt;
    bool separatePlanes = false;
    if (chromaFormat == 3) {
        if (!bits.ReadBit(value)) return std::nullopt;
        separatePlanes = value != 0;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t window = 0;
    if (!bits.ReadUe(width) || !bits.ReadUe(height) || !bits.ReadBit(window)) return std::nullopt;
    if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide) return std::nullopt;
    if (window != 0) {
        uint32_t left = 0, right = 0, top = 0, bottom = 0;
        if (!bits.ReadUe(left) || !bits.ReadUe(right) || !bits.ReadUe(top) || !bits.ReadUe(bottom)) return std::nullopt;
        const ChromaScale scale = Subsampling(separatePlanes ? 0 : chromaFormat);
        const uint64_t cropX = uint64_t(scale.x) * (uint64_t(left) + right);
        const uint64_t cropY = uint64_t(scale.y) * (uint64_t(top) + bottom);
        if (cropX >= width || cropY >= height) return std::nullopt;
        width -= static_cast<uint32_t>(cropX);
        height -= static_cast<uint32_t>(cropY);
    }
    return PictureSize{width, height};
}

uint8_t NalType(H26xCodec codec, uint8_t firstByte) {
    return codec == H26xCodec::H265 ? uint8_t((firstByte >> 1) & 0x3F) : uint8_t(firstByte & 0x1F);
}

}  // namespace

std::optional<PictureSize> SpsPictureSize(H26xCodec codec, std::span<const uint8_t> nal) {
    uint8_t header = 0;
    ByteReader reader(nal);
    if (!reader.ReadU8(header)) return std::nullopt;
    const uint8_t want = codec == H26xCodec::H265 ? kH265SpsType : kH264SpsType;
    if (NalType(codec, header) != want) return std::nullopt;
    return codec == H26xCodec::H265 ? H265Size(nal) : H264Size(nal);
}

std::optional<PictureSize> AccessUnitPictureSize(H26xCodec codec, std::span<const uint8_t> annexB) {
    ByteReader reader(annexB);
    // Walk the start codes (00 00 01); a unit runs to the next one.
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
        uint8_t header = 0;
        const size_t unitStart = reader.Offset();
        if (!reader.PeekAt(unitStart, header)) break;
        if (NalType(codec, header) != (codec == H26xCodec::H265 ? kH265SpsType : kH264SpsType)) continue;
        // The unit ends where 00 00 00, 00 00 01 or 00 00 02 begins: inside a unit the camera
        // must have broken such a run with an emulation prevention byte.
        size_t end = unitStart;
        uint8_t a = 0, b = 0, c = 0;
        while (reader.PeekAt(end, a)) {
            if (a == 0 && reader.PeekAt(end + 1, b) && b == 0 && reader.PeekAt(end + 2, c) && c <= 2) break;
            ++end;
        }
        return SpsPictureSize(codec, annexB.subspan(unitStart, end - unitStart));
    }
    return std::nullopt;
}
