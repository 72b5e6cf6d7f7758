// Picture sizes read from what a camera sends: H.264 and H.265 access units (Annex B) and JPEG
// frames (a whole file or an RTP/JPEG payload). The access units also go through the SPS facts
// (which must give the same size) and the slice type reader.
//
// Input: one byte choosing the reader (0 H.264, 1 H.265, 2 JPEG; modulo 3), then the bytes.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "rtp/JpegPictureSize.h"
#include "rtp/SliceType.h"
#include "rtp/SpsFacts.h"
#include "rtp/SpsPictureSize.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// The largest side any reader may give: H.26x sides are capped, a JPEG header holds 16 bits.
constexpr uint32_t kLargestSide = 65535;

void CheckAccessUnit(H26xCodec codec, const std::vector<uint8_t>& bytes, const std::optional<PictureSize>& picture) {
    const std::optional<SpsFacts> facts = AccessUnitSpsFacts(codec, bytes);
    Check(facts.has_value() == picture.has_value());
    if (facts) {
        Check(facts->size == *picture);
        if (facts->frameRate) Check(std::isfinite(*facts->frameRate) && *facts->frameRate > 0);
    }
    // The PPS units it learns from come before the slice: a second read of the same unit agrees.
    SliceTypeReader reader;
    const SliceKind first = reader.Read(codec, bytes);
    Check(first <= SliceKind::B);
    Check(reader.Read(codec, bytes) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // A copy, so that AddressSanitizer sees the end of the bytes.
    const std::vector<uint8_t> bytes(data + 1, data + size);
    std::optional<PictureSize> picture;
    switch (data[0] % 3) {
    case 0:
        picture = AccessUnitPictureSize(H26xCodec::H264, bytes);
        CheckAccessUnit(H26xCodec::H264, bytes, picture);
        break;
    case 1:
        picture = AccessUnitPictureSize(H26xCodec::H265, bytes);
        CheckAccessUnit(H26xCodec::H265, bytes, picture);
        break;
    default: picture = JpegPictureSize(bytes); break;
    }
    if (picture)
        Check(picture->width > 0 && picture->height > 0 && picture->width <= kLargestSide &&
              picture->height <= kLargestSide);
    return 0;
}
