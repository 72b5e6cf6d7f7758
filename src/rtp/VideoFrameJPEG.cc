/*
 * Marks the frame as JPEG and clones it through the base's CopyInto, keeping the concrete type.
 */
#include "rtp/VideoFrameJPEG.h"

VideoFrameJPEG::VideoFrameJPEG(size_t capacity, const timespec* captureTime) : MediaFrame(capacity, captureTime) {
    kind = FrameKind::Jpeg;
}

std::unique_ptr<MediaFrame> VideoFrameJPEG::Clone() const {
    auto copy = std::make_unique<VideoFrameJPEG>(0);
    CopyInto(*copy);
    return copy;
}
