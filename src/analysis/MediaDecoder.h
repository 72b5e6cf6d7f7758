#pragma once

#include <memory>

class MediaFrame;
class DecodedFrame;

/// Turns coded frames into pictures. Frames of one stream go through one decoder in arrival
/// order, since it keeps reference pictures between calls.
class MediaDecoder {
public:
    virtual ~MediaDecoder() = default;
    /// The picture that came out of this frame, or null when none did (yet). The coded frame
    /// stays the caller's.
    virtual std::unique_ptr<DecodedFrame> Decode(const MediaFrame& frame) = 0;
};
