#pragma once

#include "rtp/MediaFrame.h"

/// One JPEG image: RTP/JPEG payloads as they arrived, or one multipart HTTP part.
class VideoFrameJPEG : public MediaFrame {
public:
    explicit VideoFrameJPEG(size_t capacity, const timespec* captureTime = nullptr);

    std::unique_ptr<MediaFrame> Clone() const override;
};
