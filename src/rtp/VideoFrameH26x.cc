#include "rtp/VideoFrameH26x.h"

#include <array>

#include "rtp/ByteReader.h"

namespace {

// H.264 NAL unit types (RFC 6184 table 1 and H.264 table 7-1).
constexpr uint8_t kNalNonIdrSlice = 1;
constexpr uint8_t kNalPartitionC = 4;
constexpr uint8_t kNalIdrSlice = 5;
constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalDelimiter = 9;
constexpr uint8_t kNalLastDefined = 23;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuB = 29;
constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kNalHeaderHighBits = 0xE0;  // F and NRI, kept when a fragment's header is rebuilt
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

constexpr std::array<uint8_t, 8> kEndFiller{};
constexpr std::array<uint8_t, 4> kLongStartCode{0, 0, 0, 1};
constexpr std::array<uint8_t, 3> kStartCode{0, 0, 1};

bool IsSlice(NalRole role) { return role == NalRole::KeySlice || role == NalRole::Slice; }

/// Parameter sets carry the 4-byte start code, everything else the 3-byte one.
std::span<const uint8_t> StartCodeFor(NalRole role) {
    if (role == NalRole::Vps || role == NalRole::Sps || role == NalRole::Pps) return kLongStartCode;
    return kStartCode;
}

/// What an H.264 NAL unit of `type` (not a fragment or aggregate) is to the access unit;
/// false for the types that are not taken.
bool H264Role(uint8_t type, NalRole& role) {
    if (type == kNalIdrSlice) {
        role = NalRole::KeySlice;
    } else if (type >= kNalNonIdrSlice && type <= kNalPartitionC) {
        role = NalRole::Slice;
    } else if (type == kNalSei) {
        role = NalRole::Sei;
    } else if (type == kNalSps) {
        role = NalRole::Sps;
    } else if (type == kNalPps) {
        role = NalRole::Pps;
    } else if (type == kNalDelimiter) {
        role = NalRole::Delimiter;
    } else if (type > kNalDelimiter && type <= kNalLastDefined) {
        role = NalRole::Other;
    } else {
        return false;  // 0 and 30, 31 undefined; 24-27 aggregates, opened by the parser
    }
    return true;
}

/// The kind of a parameter set of `codec` by its NAL unit header; Other for anything else.
NalRole ParameterSetRole(H26xCodec codec, uint8_t header) {
    if (codec == H26xCodec::H265) {
        switch ((header >> 1) & 0x3F) {
        case 32: return NalRole::Vps;
        case 33: return NalRole::Sps;
        case 34: return NalRole::Pps;
        default: return NalRole::Other;
        }
    }
    switch (header & kNalTypeMask) {
    case kNalSps: return NalRole::Sps;
    case kNalPps: return NalRole::Pps;
    default: return NalRole::Other;
    }
}

}  // namespace

const char* Name(H26xCodec codec) {
    switch (codec) {
    case H26xCodec::H264: return "h264";
    case H26xCodec::H265: return "h265";
    }
    return "?";
}

VideoFrameH26x::VideoFrameH26x(size_t capacity, const timespec* captureTime)
    : VideoFrameH26x(H26xCodec::H264, capacity, captureTime) {}

VideoFrameH26x::VideoFrameH26x(H26xCodec codec, size_t capacity, const timespec* captureTime)
    : MediaFrame(capacity, captureTime), codec(codec) {
    kind = FrameKind::H26x;
}

void VideoFrameH26x::Mark(NalRole role) {
    noNalUnits = false;
    switch (role) {
    case NalRole::KeySlice: hasIdr = true; break;
    case NalRole::Slice:
        hasNonIdrSlice = true;
        keyFrame = false;
        break;
    case NalRole::Vps: hasVps = true; break;
    case NalRole::Sps: hasSps = true; break;
    case NalRole::Pps: hasPps = true; break;
    case NalRole::Sei:
    case NalRole::Delimiter:
    case NalRole::Other: break;
    }
}

bool VideoFrameH26x::AppendPieces(std::span<const uint8_t> prefix, std::span<const uint8_t> header,
                                  std::span<const uint8_t> body, bool filler) {
    if (!Reserve(prefix.size() + header.size() + body.size() + (filler ? kEndFiller.size() : 0))) return false;
    AppendReserved(prefix.data(), prefix.size());
    AppendReserved(header.data(), header.size());
    AppendReserved(body.data(), body.size());
    if (filler) AppendReserved(kEndFiller.data(), kEndFiller.size());
    return true;
}

bool VideoFrameH26x::AppendSei(std::span<const uint8_t> header, std::span<const uint8_t> body, bool start) {
    if (!start && !sei) return false;  // the rest of an SEI whose start is not ours
    const size_t kept = start ? 0 : sei->size();
    if (kept + kStartCode.size() + header.size() + body.size() > kMaxSeiBytes) return false;
    if (start) sei = std::make_unique<std::string>(reinterpret_cast<const char*>(kStartCode.data()), kStartCode.size());
    sei->append(reinterpret_cast<const char*>(header.data()), header.size());
    sei->append(reinterpret_cast<const char*>(body.data()), body.size());
    noNalUnits = false;
    return true;
}

void VideoFrameH26x::SupplyParameterSets() {
    if (!describedParameterSets) return;
    // Taken before any is added: the description may hold several of one kind.
    const bool missing[] = {!hasVps && codec == H26xCodec::H265, !hasSps, !hasPps};
    const std::shared_ptr<const std::vector<std::string>> sets = std::move(describedParameterSets);
    for (const std::string& set : *sets) {
        if (set.empty()) continue;
        const NalRole role = ParameterSetRole(codec, uint8_t(set[0]));
        const bool wanted = (role == NalRole::Vps && missing[0]) || (role == NalRole::Sps && missing[1]) ||
                            (role == NalRole::Pps && missing[2]);
        if (wanted) AppendNalUnit(role, {reinterpret_cast<const uint8_t*>(set.data()), set.size()});
    }
}

int VideoFrameH26x::AppendNalUnit(NalRole role, std::span<const uint8_t> nal) {
    // A delimiter only says that a new access unit begins, which the packet path knows anyway.
    if (role == NalRole::Delimiter) return AppendHeldOpen;
    if (role == NalRole::Sei) return AppendSei({}, nal, true) ? AppendHeldOpen : AppendIgnored;
    if (role == NalRole::KeySlice) SupplyParameterSets();
    const bool slice = IsSlice(role);
    if (!AppendPieces(StartCodeFor(role), {}, nal, slice)) return AppendIgnored;
    Mark(role);
    return slice ? AppendComplete : AppendHeldOpen;
}

int VideoFrameH26x::AppendFragment(NalRole role, std::span<const uint8_t> header, std::span<const uint8_t> body,
                                   bool start, bool end) {
    if (body.empty()) return AppendAccepted;
    if (role == NalRole::Sei) {
        if (!AppendSei(start ? header : std::span<const uint8_t>(), body, start)) return AppendIgnored;
        return end ? AppendHeldOpen : AppendAccepted;
    }
    const bool slice = IsSlice(role);
    if (start && role == NalRole::KeySlice) SupplyParameterSets();
    // A middle or last fragment whose start was lost is still appended; the packet path has
    // already broken the frame when sequence numbers are missing.
    std::span<const uint8_t> prefix = start ? StartCodeFor(role) : std::span<const uint8_t>();
    if (!AppendPieces(prefix, start ? header : std::span<const uint8_t>(), body, end && slice)) return AppendIgnored;
    if (start) Mark(role);
    if (!end) return AppendAccepted;
    return slice ? AppendComplete : AppendHeldOpen;
}

int VideoFrameH26x::Append(const uint8_t* bytes, size_t length) {
    ByteReader reader(std::span<const uint8_t>(bytes, length));
    uint8_t nalHeader = 0;
    if (!reader.ReadU8(nalHeader)) return AppendIgnored;
    const uint8_t type = nalHeader & kNalTypeMask;

    if (type == kFuA || type == kFuB) {
        //  FU indicator      FU header
        // +-+-+-+-+-+-+-+-+ +-+-+-+-+-+-+-+-+ (FU-B: then a 16-bit decoding order number)
        // |F|NRI|  Type   | |S|E|R|  Type   |
        uint8_t fuHeader = 0;
        if (!reader.ReadU8(fuHeader) || reader.Remaining() == 0) return AppendIgnored;
        if (type == kFuB && !reader.Skip(2)) return AppendAccepted;
        const uint8_t fragmentType = fuHeader & kNalTypeMask;
        NalRole role = NalRole::Other;
        if (!H264Role(fragmentType, role)) return AppendIgnored;
        const uint8_t rebuilt = (nalHeader & kNalHeaderHighBits) | fragmentType;
        return AppendFragment(role, {&rebuilt, 1}, reader.Rest(), fuHeader & kFuStart, fuHeader & kFuEnd);
    }

    NalRole role = NalRole::Other;
    if (!H264Role(type, role)) return AppendIgnored;
    if (role == NalRole::Delimiter) return AppendNalUnit(role, {});
    // A header and one byte carry nothing a decoder could use.
    if (length <= 2) return AppendIgnored;
    return AppendNalUnit(role, {bytes, length});
}

void VideoFrameH26x::CopyInto(VideoFrameH26x& copy) const {
    MediaFrame::CopyInto(copy);
    copy.codec = codec;
    copy.hasIdr = hasIdr;
    copy.hasVps = hasVps;
    copy.hasPps = hasPps;
    copy.hasSps = hasSps;
    copy.hasNonIdrSlice = hasNonIdrSlice;
    copy.noNalUnits = noNalUnits;
    copy.sei = sei ? std::make_unique<std::string>(*sei) : nullptr;
}

std::unique_ptr<MediaFrame> VideoFrameH26x::Clone() const {
    auto copy = std::make_unique<VideoFrameH26x>(0);
    CopyInto(*copy);
    return copy;
}
