#include "rtp/SpsFacts.h"

#include <algorithm>

#include "rtp/AnnexBScanner.h"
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
// H.265 limits of a sequence parameter set: log2_max_pic_order_cnt_lsb_minus4 0..12, at most
// 64 short-term and 32 long-term reference picture sets, delta POCs below 2^15, and no list
// longer than the decoded picture buffer (16 pictures).
constexpr uint32_t kMaxLog2PocLsbMinus4 = 12;
constexpr uint32_t kMaxShortTermRefPicSets = 64;
constexpr uint32_t kMaxLongTermRefPics = 32;
constexpr uint32_t kMaxDeltaPocMinus1 = (1u << 15) - 1;
constexpr uint32_t kMaxDeltaPocs = 16;
// aspect_ratio_idc that is followed by an explicit sample aspect ratio.
constexpr uint32_t kExtendedSar = 255;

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

/// The rate `scale / ticks`; nothing when either is zero (the stream states no rate).
std::optional<double> Rate(uint32_t scale, uint64_t ticks) {
    if (scale == 0 || ticks == 0) return std::nullopt;
    return double(scale) / double(ticks);
}

/// The start of VUI that both codecs share: aspect ratio, overscan, video signal type and
/// chroma sample location.
bool SkipVuiPictureInfo(RbspBitReader& bits) {
    uint32_t present = 0;
    uint32_t value = 0;
    if (!bits.ReadBit(present)) return false;
    if (present != 0) {
        if (!bits.ReadBits(8, value)) return false;
        if (value == kExtendedSar && !bits.Skip(32)) return false;  // sar_width, sar_height
    }
    if (!bits.ReadBit(present) || (present != 0 && !bits.Skip(1))) return false;  // overscan_appropriate_flag
    if (!bits.ReadBit(present)) return false;
    if (present != 0) {
        // video_format, video_full_range_flag, then the colour description's three bytes.
        uint32_t colour = 0;
        if (!bits.Skip(4) || !bits.ReadBit(colour) || (colour != 0 && !bits.Skip(24))) return false;
    }
    if (!bits.ReadBit(present)) return false;
    return present == 0 || (bits.ReadUe(value) && bits.ReadUe(value));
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

// ITU-T H.264 E.1.1 vui_parameters, as far as the timing information.
std::optional<double> H264FrameRate(RbspBitReader& bits) {
    uint32_t present = 0;
    if (!bits.ReadBit(present) || present == 0 || !SkipVuiPictureInfo(bits)) return std::nullopt;
    uint32_t units = 0;
    uint32_t scale = 0;
    if (!bits.ReadBit(present) || present == 0 || !bits.ReadBits(32, units) || !bits.ReadBits(32, scale))
        return std::nullopt;
    // A frame lasts two ticks (one per field), as x264 and the camera encoders write it.
    return Rate(scale, 2 * uint64_t(units));
}

// ITU-T H.264 7.3.2.1.1 seq_parameter_set_data, read as far as the timing of its VUI.
std::optional<SpsFacts> H264Facts(std::span<const uint8_t> nal) {
    RbspBitReader bits(nal.subspan(1));
    SpsFacts facts;
    uint32_t value = 0;
    // profile_idc, the constraint flags, level_idc, seq_parameter_set_id
    if (!bits.ReadBits(8, facts.profile) || !bits.Skip(8) || !bits.ReadBits(8, facts.level) || !bits.ReadUe(value))
        return std::nullopt;
    uint32_t chromaFormat = 1;
    bool separatePlanes = false;
    if (HasChromaInfo(facts.profile)) {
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
    facts.size = PictureSize{width, height};
    facts.frameRate = H264FrameRate(bits);
    return facts;
}

// ITU-T H.265 7.3.4 scaling_list_data.
bool SkipH265ScalingListData(RbspBitReader& bits) {
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            uint32_t explicitList = 0;
            uint32_t value = 0;
            if (!bits.ReadBit(explicitList)) return false;
            if (explicitList == 0) {
                if (!bits.ReadUe(value)) return false;  // scaling_list_pred_matrix_id_delta
                continue;
            }
            const int coefficients = std::min(64, 1 << (4 + (sizeId << 1)));
            int32_t delta = 0;
            if (sizeId > 1 && !bits.ReadSe(delta)) return false;  // scaling_list_dc_coef_minus8
            for (int i = 0; i < coefficients; ++i) {
                if (!bits.ReadSe(delta) || delta < -128 || delta > 127) return false;
            }
        }
    }
    return true;
}

/// The delta POCs of one short-term reference picture set (S0 before the picture, S1 after),
/// in the order a later set predicted from it indexes them.
struct RefPicSet {
    int32_t negative[kMaxDeltaPocs] = {};
    int32_t positive[kMaxDeltaPocs] = {};
    uint32_t negativeCount = 0;
    uint32_t positiveCount = 0;

    bool AddNegative(int32_t delta) {
        if (negativeCount == kMaxDeltaPocs) return false;
        negative[negativeCount++] = delta;
        return true;
    }
    bool AddPositive(int32_t delta) {
        if (positiveCount == kMaxDeltaPocs) return false;
        positive[positiveCount++] = delta;
        return true;
    }
};

// ITU-T H.265 7.3.7 st_ref_pic_set as it stands in an SPS, with the derivation of 7.4.8: a set
// predicted from the one before has as many flags as that one has delta POCs, plus one, so the
// walk has to know the delta POCs themselves, not only their number.
bool ReadShortTermRefPicSet(RbspBitReader& bits, uint32_t index, const RefPicSet& previous, RefPicSet& set) {
    set = RefPicSet{};
    uint32_t predicted = 0;
    if (index != 0 && !bits.ReadBit(predicted)) return false;
    if (predicted != 0) {
        // delta_idx_minus1 is only in slice headers: here the reference is the set before.
        uint32_t sign = 0;
        uint32_t magnitudeMinus1 = 0;
        if (!bits.ReadBit(sign) || !bits.ReadUe(magnitudeMinus1) || magnitudeMinus1 > kMaxDeltaPocMinus1) return false;
        const int32_t deltaRps = (sign != 0 ? -1 : 1) * int32_t(magnitudeMinus1 + 1);
        const uint32_t count = previous.negativeCount + previous.positiveCount;
        bool use[2 * kMaxDeltaPocs + 1] = {};
        for (uint32_t j = 0; j <= count; ++j) {
            uint32_t used = 0;
            uint32_t useDelta = 1;  // inferred when the picture is used
            if (!bits.ReadBit(used) || (used == 0 && !bits.ReadBit(useDelta))) return false;
            use[j] = useDelta != 0;
        }
        // Equations 7-61 and 7-62: flag j names S0[j], then S1[j - NumNegativePics], then the
        // reference picture itself (index `count`).
        const uint32_t negatives = previous.negativeCount;
        for (uint32_t j = previous.positiveCount; j-- > 0;) {
            const int32_t delta = previous.positive[j] + deltaRps;
            if (delta < 0 && use[negatives + j] && !set.AddNegative(delta)) return false;
        }
        if (deltaRps < 0 && use[count] && !set.AddNegative(deltaRps)) return false;
        for (uint32_t j = 0; j < negatives; ++j) {
            const int32_t delta = previous.negative[j] + deltaRps;
            if (delta < 0 && use[j] && !set.AddNegative(delta)) return false;
        }
        for (uint32_t j = negatives; j-- > 0;) {
            const int32_t delta = previous.negative[j] + deltaRps;
            if (delta > 0 && use[j] && !set.AddPositive(delta)) return false;
        }
        if (deltaRps > 0 && use[count] && !set.AddPositive(deltaRps)) return false;
        for (uint32_t j = 0; j < previous.positiveCount; ++j) {
            const int32_t delta = previous.positive[j] + deltaRps;
            if (delta > 0 && use[negatives + j] && !set.AddPositive(delta)) return false;
        }
        return true;
    }
    uint32_t negatives = 0;
    uint32_t positives = 0;
    if (!bits.ReadUe(negatives) || !bits.ReadUe(positives) || negatives > kMaxDeltaPocs || positives > kMaxDeltaPocs)
        return false;
    int32_t poc = 0;
    for (uint32_t i = 0; i < negatives; ++i) {
        uint32_t deltaMinus1 = 0;
        // delta_poc_s0_minus1, used_by_curr_pic_s0_flag
        if (!bits.ReadUe(deltaMinus1) || deltaMinus1 > kMaxDeltaPocMinus1 || !bits.Skip(1)) return false;
        poc -= int32_t(deltaMinus1 + 1);
        set.AddNegative(poc);
    }
    poc = 0;
    for (uint32_t i = 0; i < positives; ++i) {
        uint32_t deltaMinus1 = 0;
        if (!bits.ReadUe(deltaMinus1) || deltaMinus1 > kMaxDeltaPocMinus1 || !bits.Skip(1)) return false;
        poc += int32_t(deltaMinus1 + 1);
        set.AddPositive(poc);
    }
    return true;
}

// ITU-T H.265 E.2.1 vui_parameters, as far as the timing information.
std::optional<double> H265VuiFrameRate(RbspBitReader& bits) {
    uint32_t present = 0;
    uint32_t value = 0;
    // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
    if (!SkipVuiPictureInfo(bits) || !bits.Skip(3) || !bits.ReadBit(present)) return std::nullopt;
    if (present != 0) {  // the default display window's four offsets
        for (int i = 0; i < 4; ++i) {
            if (!bits.ReadUe(value)) return std::nullopt;
        }
    }
    uint32_t units = 0;
    uint32_t scale = 0;
    if (!bits.ReadBit(present) || present == 0 || !bits.ReadBits(32, units) || !bits.ReadBits(32, scale))
        return std::nullopt;
    return Rate(scale, units);
}

// ITU-T H.265 7.3.2.2.1 from after the conformance window to the VUI's timing.
std::optional<double> H265FrameRate(RbspBitReader& bits, uint32_t subLayersMinus1) {
    uint32_t value = 0;
    uint32_t log2PocLsbMinus4 = 0;
    uint32_t orderingForAll = 0;
    // bit depths of luma and chroma
    if (!bits.ReadUe(value) || !bits.ReadUe(value) || !bits.ReadUe(log2PocLsbMinus4) ||
        log2PocLsbMinus4 > kMaxLog2PocLsbMinus4 || !bits.ReadBit(orderingForAll))
        return std::nullopt;
    // max_dec_pic_buffering_minus1, max_num_reorder_pics, max_latency_increase_plus1
    for (uint32_t i = orderingForAll != 0 ? 0 : subLayersMinus1; i <= subLayersMinus1; ++i) {
        if (!bits.ReadUe(value) || !bits.ReadUe(value) || !bits.ReadUe(value)) return std::nullopt;
    }
    // Coding and transform block sizes, transform hierarchy depths.
    for (int i = 0; i < 6; ++i) {
        if (!bits.ReadUe(value)) return std::nullopt;
    }
    uint32_t flag = 0;
    if (!bits.ReadBit(flag)) return std::nullopt;  // scaling_list_enabled_flag
    if (flag != 0) {
        if (!bits.ReadBit(flag) || (flag != 0 && !SkipH265ScalingListData(bits))) return std::nullopt;
    }
    // amp_enabled_flag, sample_adaptive_offset_enabled_flag, pcm_enabled_flag
    if (!bits.Skip(2) || !bits.ReadBit(flag)) return std::nullopt;
    if (flag != 0) {
        // PCM bit depths (4 + 4), two block sizes, pcm_loop_filter_disabled_flag
        if (!bits.Skip(8) || !bits.ReadUe(value) || !bits.ReadUe(value) || !bits.Skip(1)) return std::nullopt;
    }
    uint32_t sets = 0;
    if (!bits.ReadUe(sets) || sets > kMaxShortTermRefPicSets) return std::nullopt;
    RefPicSet pair[2];
    for (uint32_t i = 0; i < sets; ++i) {
        if (!ReadShortTermRefPicSet(bits, i, pair[(i + 1) % 2], pair[i % 2])) return std::nullopt;
    }
    if (!bits.ReadBit(flag)) return std::nullopt;  // long_term_ref_pics_present_flag
    if (flag != 0) {
        uint32_t count = 0;
        if (!bits.ReadUe(count) || count > kMaxLongTermRefPics) return std::nullopt;
        // lt_ref_pic_poc_lsb_sps, used_by_curr_pic_lt_sps_flag
        for (uint32_t i = 0; i < count; ++i) {
            if (!bits.Skip(log2PocLsbMinus4 + 4 + 1)) return std::nullopt;
        }
    }
    // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag, vui_parameters_present_flag
    if (!bits.Skip(2) || !bits.ReadBit(flag) || flag == 0) return std::nullopt;
    return H265VuiFrameRate(bits);
}

// ITU-T H.265 7.3.2.2.1 seq_parameter_set_rbsp, with profile_tier_level (7.3.3), as far as the
// timing of its VUI.
std::optional<SpsFacts> H265Facts(std::span<const uint8_t> nal) {
    if (nal.size() < 2) return std::nullopt;
    RbspBitReader bits(nal.subspan(2));
    SpsFacts facts;
    uint32_t subLayersMinus1 = 0;
    uint32_t value = 0;
    if (!bits.Skip(4) || !bits.ReadBits(3, subLayersMinus1) || !bits.Skip(1)) return std::nullopt;
    if (subLayersMinus1 >= kMaxSubLayers) return std::nullopt;
    // General profile space and tier flag, profile_idc, 32 compatibility flags, 48 bits of
    // constraint flags, level_idc.
    if (!bits.Skip(3) || !bits.ReadBits(5, facts.profile) || !bits.Skip(32 + 48) || !bits.ReadBits(8, facts.level))
        return std::nullopt;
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
    facts.size = PictureSize{width, height};
    facts.frameRate = H265FrameRate(bits, subLayersMinus1);
    return facts;
}

uint8_t NalType(H26xCodec codec, uint8_t firstByte) {
    return codec == H26xCodec::H265 ? uint8_t((firstByte >> 1) & 0x3F) : uint8_t(firstByte & 0x1F);
}

uint8_t SpsType(H26xCodec codec) { return codec == H26xCodec::H265 ? kH265SpsType : kH264SpsType; }

}  // namespace

std::optional<SpsFacts> ReadSpsFacts(H26xCodec codec, std::span<const uint8_t> nal) {
    uint8_t header = 0;
    ByteReader reader(nal);
    if (!reader.ReadU8(header) || NalType(codec, header) != SpsType(codec)) return std::nullopt;
    return codec == H26xCodec::H265 ? H265Facts(nal) : H264Facts(nal);
}

std::optional<SpsFacts> AccessUnitSpsFacts(H26xCodec codec, std::span<const uint8_t> annexB) {
    AnnexBScanner scanner(annexB);
    std::span<const uint8_t> rest;
    while (scanner.Next(rest)) {
        uint8_t header = 0;
        if (!ByteReader(rest).PeekAt(0, header)) break;
        if (NalType(codec, header) == SpsType(codec)) return ReadSpsFacts(codec, AnnexBScanner::Unit(rest));
    }
    return std::nullopt;
}
