#include "analysis/PictureHash.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "rtp/AnnexBScanner.h"

extern "C" {
#include <libavutil/frame.h>
}

// Header-only: the hash is inlined where it runs, on every key frame.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

constexpr int kGridSamples = 64;

bool IsSlice(H26xCodec codec, uint8_t header) {
    if (codec == H26xCodec::H265) return ((header >> 1) & 0x3F) <= 31;  // VCL NAL unit types 0..31
    const uint8_t type = header & 0x1F;
    return type >= 1 && type <= 5;
}

uint64_t Hash(std::span<const uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

}  // namespace

uint64_t CodedPictureHash(H26xCodec codec, std::span<const uint8_t> annexB) {
    // Parameter sets and SEI come before the first slice and are short: the walk soon ends.
    AnnexBScanner scanner(annexB);
    std::span<const uint8_t> rest;
    while (scanner.Next(rest)) {
        if (!rest.empty() && IsSlice(codec, rest.front())) return Hash(rest);
    }
    return Hash(annexB);
}

uint64_t JpegPictureHash(std::span<const uint8_t> jpeg) {
    // The marker FF DA starts the scan; earlier FF DA bytes can only sit inside a segment's
    // payload (a thumbnail), which would then merely hash a little more.
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return Hash(jpeg.subspan(i));
    }
    return Hash(jpeg);
}

uint64_t LumaHash(const AVFrame& picture) {
    if (picture.data[0] == nullptr || picture.width <= 0 || picture.height <= 0) return 0;
    const int columns = std::min(picture.width, kGridSamples);
    const int rows = std::min(picture.height, kGridSamples);
    // The centre of each grid cell; the columns are worked out once, not for every row (a
    // division per sample was most of the cost).
    std::array<int, kGridSamples> xs{};
    for (int column = 0; column < columns; ++column) xs[column] = (2 * column + 1) * picture.width / (2 * columns);
    std::array<uint8_t, kGridSamples * kGridSamples + 8> samples{};
    size_t used = 0;
    for (int row = 0; row < rows; ++row) {
        const int y = (2 * row + 1) * picture.height / (2 * rows);
        const uint8_t* line = picture.data[0] + ptrdiff_t(y) * picture.linesize[0];
        for (int column = 0; column < columns; ++column) samples[used++] = line[xs[column]];
    }
    const uint32_t width = uint32_t(picture.width);
    const uint32_t height = uint32_t(picture.height);
    std::memcpy(&samples[used], &width, 4);
    std::memcpy(&samples[used + 4], &height, 4);
    return XXH3_64bits(samples.data(), used + 8);
}
