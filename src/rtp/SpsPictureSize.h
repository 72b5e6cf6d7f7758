#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rtp/VideoFrameH26x.h"

/// The picture a stream shows, in pixels, after cropping.
struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

/// Reads the picture size from one sequence parameter set NAL unit (header included, no start
/// code) of the given codec; nothing when it is cut short or out of range.
std::optional<PictureSize> SpsPictureSize(H26xCodec codec, std::span<const uint8_t> nal);

/// The picture size from the first SPS in an Annex B access unit; nothing when it has none.
std::optional<PictureSize> AccessUnitPictureSize(H26xCodec codec, std::span<const uint8_t> annexB);
