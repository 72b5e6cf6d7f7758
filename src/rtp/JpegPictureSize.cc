#include "rtp/JpegPictureSize.h"

#include "rtp/ByteReader.h"

namespace {

constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kStartOfScan = 0xDA;
// Segments before the picture header; a file that has more is not read further.
constexpr int kMaxSegments = 64;

bool IsStartOfFrame(uint8_t marker) {
    // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<PictureSize> FromFile(ByteReader& reader) {
    for (int segment = 0; segment < kMaxSegments; ++segment) {
        uint8_t marker = 0;
        uint8_t kind = 0;
        if (!reader.ReadU8(marker) || marker != kMarker || !reader.ReadU8(kind)) return std::nullopt;
        while (kind == kMarker) {  // fill bytes before a marker
            if (!reader.ReadU8(kind)) return std::nullopt;
        }
        if (kind == kStartOfScan) return std::nullopt;
        uint16_t length = 0;
        if (!reader.ReadU16(length) || length < 2) return std::nullopt;
        if (IsStartOfFrame(kind)) {
            uint8_t precision = 0;
            uint16_t height = 0;
            uint16_t width = 0;
            if (!reader.ReadU8(precision) || !reader.ReadU16(height) || !reader.ReadU16(width)) return std::nullopt;
            if (width == 0 || height == 0) return std::nullopt;
            return PictureSize{width, height};
        }
        if (!reader.Skip(length - 2u)) return std::nullopt;
    }
    return std::nullopt;
}

// RFC 2435 3.1: type-specific (8 bits), fragment offset (24), type (8), Q (8), width / 8 (8),
// height / 8 (8).
std::optional<PictureSize> FromRtpHeader(ByteReader& reader) {
    uint32_t offset = 0;
    uint16_t typeAndQ = 0;
    uint8_t width = 0;
    uint8_t height = 0;
    if (!reader.ReadU32(offset) || !reader.ReadU16(typeAndQ) || !reader.ReadU8(width) || !reader.ReadU8(height))
        return std::nullopt;
    // Only the first fragment tells where the image starts; 0 means a side beyond 2040.
    if ((offset & 0xFFFFFFu) != 0 || width == 0 || height == 0) return std::nullopt;
    return PictureSize{width * 8u, height * 8u};
}

}  // namespace

std::optional<PictureSize> JpegPictureSize(std::span<const uint8_t> frame) {
    ByteReader reader(frame);
    uint8_t first = 0;
    uint8_t second = 0;
    if (reader.PeekAt(0, first) && reader.PeekAt(1, second) && first == kMarker && second == kStartOfImage) {
        reader.Skip(2);
        return FromFile(reader);
    }
    return FromRtpHeader(reader);
}
