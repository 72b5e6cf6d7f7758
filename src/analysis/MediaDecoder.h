#pragma once

#include <memory>

class MediaFrame;
class DecodedFrame;

/// What became of one coded frame.
struct DecodeResult {
    /// The picture that came out, or null when none did (yet).
    std::unique_ptr<DecodedFrame> picture;
    /// The decoder found the data broken (a picture may still have come out, concealed).
    bool rejected = false;
};

/// Turns coded frames into pictures. Frames of one stream go through one decoder in arrival
/// order, since it keeps reference pictures between calls.
class MediaDecoder {
public:
    virtual ~MediaDecoder() = default;
    /// The coded frame stays the caller's.
    virtual DecodeResult Decode(const MediaFrame& frame) = 0;
};
