#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rtp/SpsPictureSize.h"
#include "rtp/VideoFrameH26x.h"

/// What a sequence parameter set says about the stream: picture size, profile, level and, when
/// its video usability information carries timing, the frame rate the encoder states.
struct SpsFacts {
    PictureSize size;
    uint32_t profile = 0;  // H.264 profile_idc, H.265 general_profile_idc
    uint32_t level = 0;    // level_idc, general_level_idc
    /// H.264: time_scale / (2 * num_units_in_tick); H.265: time_scale / num_units_in_tick.
    /// Empty when the SPS has no timing, states zero, or is cut short or damaged on the way
    /// there (size, profile and level are still given then).
    std::optional<double> frameRate;
};

/// Reads one sequence parameter set NAL unit (header included, no start code) of the given
/// codec; nothing when it is no SPS or is cut short or out of range before the picture size.
std::optional<SpsFacts> ReadSpsFacts(H26xCodec codec, std::span<const uint8_t> nal);

/// The facts of the first SPS in an Annex B access unit; nothing when it has none.
std::optional<SpsFacts> AccessUnitSpsFacts(H26xCodec codec, std::span<const uint8_t> annexB);
