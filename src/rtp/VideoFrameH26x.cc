#include "rtp/VideoFrameH26x.h"

#include <array>

#include "rtp/ByteReader.h"

namespace {

// NAL unit types (RFC 6184 table 1 and H.264 table 7-1).
constexpr uint8_t kNalNonIdrSlice = 1;
constexpr uint8_t kNalIdrSlice = 5;
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kMtap24 = 27;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuB = 29;
constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kNalHeaderHighBits = 0xE0;  // F and NRI, kept when a fragment's header is rebuilt
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

constexpr std::array<uint8_t, 8> kEndFiller{};
constexpr size_t kMaxPrefix = 5;  // 00 00 00 01 and a rebuilt NAL header

bool IsParameterSet(uint8_t type) { return type == kNalSps || type == kNalPps; }

/// The start code for a NAL unit of `type`: parameter sets get the 4-byte form.
size_t PutStartCode(uint8_t type, std::array<uint8_t, kMaxPrefix>& prefix) {
    size_t n = 0;
    if (IsParameterSet(type)) prefix[n++] = 0;
    prefix[n++] = 0;
    prefix[n++] = 0;
    prefix[n++] = 1;
    return n;
}

}  // namespace

VideoFrameH26x::VideoFrameH26x(size_t capacity, const timespec* captureTime) : MediaFrame(capacity, captureTime) {
    kind = FrameKind::H26x;
}

void VideoFrameH26x::MarkNalType(uint8_t type) {
    noNalUnits = false;
    switch (type) {
        case kNalNonIdrSlice:
            hasNonIdrSlice = true;
            keyFrame = false;
            break;
        case kNalIdrSlice: hasIdr = true; break;
        case kNalSps: hasSps = true; break;
        case kNalPps: hasPps = true; break;
        default: break;
    }
}

bool VideoFrameH26x::AppendPieces(std::span<const uint8_t> prefix, std::span<const uint8_t> body, bool filler) {
    if (!Reserve(prefix.size() + body.size() + (filler ? kEndFiller.size() : 0))) return false;
    AppendBytes(prefix.data(), prefix.size());
    AppendBytes(body.data(), body.size());
    if (filler) AppendBytes(kEndFiller.data(), kEndFiller.size());
    return true;
}

int VideoFrameH26x::Append(const uint8_t* bytes, size_t length) {
    if (length <= 2) return AppendIgnored;
    std::span<const uint8_t> payload(bytes, length);
    ByteReader reader(payload);
    uint8_t nalHeader = 0;
    reader.ReadU8(nalHeader);
    uint8_t type = nalHeader & kNalTypeMask;
    std::array<uint8_t, kMaxPrefix> prefix{};

    if (type == 0 || type > kFuB) return AppendIgnored;  // 0, 30, 31: undefined
    if (type >= kStapA && type <= kMtap24) return AppendIgnored;

    if (type == kFuA || type == kFuB) {
        //  FU indicator      FU header
        // +-+-+-+-+-+-+-+-+ +-+-+-+-+-+-+-+-+ (FU-B: then a 16-bit decoding order number)
        // |F|NRI|  Type   | |S|E|R|  Type   |
        uint8_t fuHeader = 0;
        reader.ReadU8(fuHeader);
        if (type == kFuB && !reader.Skip(2)) return AppendAccepted;
        if (reader.Remaining() == 0) return AppendAccepted;
        bool start = fuHeader & kFuStart;
        bool end = fuHeader & kFuEnd;
        uint8_t fragmentType = fuHeader & kNalTypeMask;
        size_t prefixLength = 0;
        if (start) {
            prefixLength = PutStartCode(fragmentType, prefix);
            prefix[prefixLength++] = (nalHeader & kNalHeaderHighBits) | fragmentType;
        }
        // A middle or last fragment whose start was lost is still appended; the packet path
        // has already broken the frame when sequence numbers are missing.
        if (!AppendPieces({prefix.data(), prefixLength}, reader.Rest(), end)) return AppendIgnored;
        if (start) MarkNalType(fragmentType);
        return end ? AppendComplete : AppendAccepted;
    }

    if (type == kNalSei) {
        size_t codeLength = PutStartCode(type, prefix);
        sei = std::make_unique<std::string>(reinterpret_cast<const char*>(prefix.data()), codeLength);
        sei->append(reinterpret_cast<const char*>(bytes), length);
        noNalUnits = false;
        return AppendAccepted;
    }

    bool parameterSet = IsParameterSet(type);
    if (!AppendPieces({prefix.data(), PutStartCode(type, prefix)}, payload, !parameterSet)) return AppendIgnored;
    MarkNalType(type);
    return parameterSet ? AppendParameterSet : AppendComplete;
}

std::unique_ptr<MediaFrame> VideoFrameH26x::Clone() const {
    auto copy = std::make_unique<VideoFrameH26x>(0);
    CopyInto(*copy);
    copy->hasIdr = hasIdr;
    copy->hasPps = hasPps;
    copy->hasSps = hasSps;
    copy->hasNonIdrSlice = hasNonIdrSlice;
    copy->noNalUnits = noNalUnits;
    if (sei) copy->sei = std::make_unique<std::string>(*sei);
    return copy;
}
