#pragma once

#include <memory>

#include "rtp/MediaFrame.h"

struct AVFrame;

/// A decoded picture: no payload buffer of its own, the pixels live in a libavcodec AVFrame.
class DecodedFrame : public MediaFrame {
public:
    /// Takes the time stamps of the coded frame it came from; the picture starts empty.
    explicit DecodedFrame(const MediaFrame& coded);
    ~DecodedFrame() override;

    /// A frame that shares the picture buffers of this one (reference counted).
    std::unique_ptr<MediaFrame> Clone() const override;
    /// Bytes per row of plane 0 times the height; 0 for an empty picture.
    size_t Size() const override;

    AVFrame* Picture() const { return picture.get(); }

private:
    DecodedFrame();

    struct PictureDeleter {
        void operator()(AVFrame* frame) const;
    };
    std::unique_ptr<AVFrame, PictureDeleter> picture;
};
