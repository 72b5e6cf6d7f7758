#pragma once

#include <cstdint>
#include <span>

#include "rtp/VideoFrameH26x.h"

struct AVFrame;

/// Hash of an H.26x access unit's coded picture: its bytes from the first slice on, so that
/// parameter sets and SEI (which may carry a changing clock) in front of it do not count.
/// The whole unit when no slice is found.
uint64_t CodedPictureHash(H26xCodec codec, std::span<const uint8_t> annexB);

/// Hash of a JPEG image's entropy-coded data, from its first start of scan on: header comments
/// and application segments (some cameras put a time there) do not count. The whole image when
/// it has no start of scan.
uint64_t JpegPictureHash(std::span<const uint8_t> jpeg);

/// Hash of a decoded picture's luma, taken on a grid of at most 64 x 64 samples (a nearest-
/// neighbour downscaled copy), with its size: a picture whose luma changes anywhere on the grid
/// by a single grey level hashes differently, and a large picture costs no more than a small
/// one. 0 for a picture with no luma plane.
uint64_t LumaHash(const AVFrame& picture);
