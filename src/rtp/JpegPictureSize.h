#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rtp/SpsPictureSize.h"

/// The picture size of a JPEG frame: from the start-of-frame segment of a whole JPEG file
/// (multipart HTTP), or from the RFC 2435 header of the first RTP/JPEG payload (which counts in
/// blocks of 8 pixels). Nothing when neither can be read.
std::optional<PictureSize> JpegPictureSize(std::span<const uint8_t> frame);
