#include "rtp/VideoFrameH265.h"

#include <array>

#include "rtp/ByteReader.h"

namespace {

// H.265 NAL unit types (H.265 table 7-1, RFC 7798 section 4.4).
constexpr uint8_t kLastVcl = 31;
constexpr uint8_t kIdrWithRadl = 19;
constexpr uint8_t kCra = 21;
constexpr uint8_t kVps = 32;
constexpr uint8_t kSps = 33;
constexpr uint8_t kPps = 34;
constexpr uint8_t kDelimiter = 35;
constexpr uint8_t kPrefixSei = 39;
constexpr uint8_t kSuffixSei = 40;
constexpr uint8_t kLastNonVcl = 47;
constexpr uint8_t kFragmentationUnit = 49;

constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr uint8_t kFuTypeMask = 0x3F;
constexpr uint8_t kKeptHeaderBits = 0x81;  // F and the high bit of the layer id

//  NAL unit header
// +---------------+---------------+
// |0|1|2|3|4|5|6|7|0|1|2|3|4|5|6|7|
// |F|   Type    |  LayerId  | TID |
uint8_t TypeOf(uint8_t firstHeaderByte) { return (firstHeaderByte >> 1) & 0x3F; }

/// What an H.265 NAL unit of `type` is to the access unit; false for the types that are not
/// taken (aggregation packets, which the parser opens, PACI and the unspecified 51-63).
bool H265Role(uint8_t type, NalRole& role) {
    if (type <= kLastVcl) {
        role = type >= kIdrWithRadl && type <= kCra ? NalRole::KeySlice : NalRole::Slice;
    } else if (type == kVps) {
        role = NalRole::Vps;
    } else if (type == kSps) {
        role = NalRole::Sps;
    } else if (type == kPps) {
        role = NalRole::Pps;
    } else if (type == kDelimiter) {
        role = NalRole::Delimiter;
    } else if (type == kPrefixSei || type == kSuffixSei) {
        role = NalRole::Sei;
    } else if (type <= kLastNonVcl) {
        role = NalRole::Other;
    } else {
        return false;
    }
    return true;
}

}  // namespace

VideoFrameH265::VideoFrameH265(size_t capacity, const timespec* captureTime)
    : VideoFrameH26x(H26xCodec::H265, capacity, captureTime) {}

int VideoFrameH265::Append(const uint8_t* bytes, size_t length) {
    ByteReader reader(std::span<const uint8_t>(bytes, length));
    uint8_t header0 = 0;
    uint8_t header1 = 0;
    if (!reader.ReadU8(header0) || !reader.ReadU8(header1)) return AppendIgnored;
    const uint8_t type = TypeOf(header0);

    if (type == kFragmentationUnit) {
        //  payload header (type 49)      FU header
        // +---------------+---------------+ +-+-+-+-+-+-+-+-+
        // |F|   Type    |  LayerId  | TID | |S|E|  FuType   |
        uint8_t fuHeader = 0;
        if (!reader.ReadU8(fuHeader) || reader.Remaining() == 0) return AppendIgnored;
        const uint8_t fragmentType = fuHeader & kFuTypeMask;
        NalRole role = NalRole::Other;
        if (!H265Role(fragmentType, role)) return AppendIgnored;
        const std::array<uint8_t, 2> rebuilt{uint8_t((header0 & kKeptHeaderBits) | (fragmentType << 1)), header1};
        return AppendFragment(role, rebuilt, reader.Rest(), fuHeader & kFuStart, fuHeader & kFuEnd);
    }

    NalRole role = NalRole::Other;
    if (!H265Role(type, role)) return AppendIgnored;
    if (role == NalRole::Delimiter) return AppendNalUnit(role, {});
    // The 2-byte header alone carries nothing a decoder could use.
    if (reader.Remaining() == 0) return AppendIgnored;
    return AppendNalUnit(role, {bytes, length});
}

std::unique_ptr<MediaFrame> VideoFrameH265::Clone() const {
    auto copy = std::make_unique<VideoFrameH265>(0);
    CopyInto(*copy);
    return copy;
}
