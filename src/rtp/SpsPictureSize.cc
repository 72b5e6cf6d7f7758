#include "rtp/SpsPictureSize.h"

#include "rtp/SpsFacts.h"

// The size is one of the facts the SPS walk gathers: one walk, so the two never disagree.

std::optional<PictureSize> SpsPictureSize(H26xCodec codec, std::span<const uint8_t> nal) {
    if (auto facts = ReadSpsFacts(codec, nal)) return facts->size;
    return std::nullopt;
}

std::optional<PictureSize> AccessUnitPictureSize(H26xCodec codec, std::span<const uint8_t> annexB) {
    if (auto facts = AccessUnitSpsFacts(codec, annexB)) return facts->size;
    return std::nullopt;
}
