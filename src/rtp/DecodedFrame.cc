/*
 * Carries a decoded libavutil picture as a media frame; clones share the picture's
 * reference-counted buffers instead of copying pixels.
 */
#include "rtp/DecodedFrame.h"

extern "C" {
#include <libavutil/frame.h>
}

void DecodedFrame::PictureDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }

DecodedFrame::DecodedFrame() : MediaFrame(0), picture(av_frame_alloc()) {
    kind = FrameKind::Decoded;
    keyFrame = true;
}

DecodedFrame::DecodedFrame(const MediaFrame& coded) : DecodedFrame() {
    captureTime = coded.captureTime;
    receiveTime = coded.receiveTime;
}

DecodedFrame::~DecodedFrame() = default;

std::unique_ptr<MediaFrame> DecodedFrame::Clone() const {
    std::unique_ptr<DecodedFrame> copy(new DecodedFrame());
    copy->captureTime = captureTime;
    copy->receiveTime = receiveTime;
    // av_frame_ref would try to allocate and copy a picture that has no buffers; an empty
    // picture clones to an empty picture.
    if (picture && copy->picture && picture->buf[0] != nullptr) {
        // On failure the clone keeps its times but has an empty picture, so callers still get a
        // non-null frame.
        if (av_frame_ref(copy->picture.get(), picture.get()) < 0) av_frame_unref(copy->picture.get());
    }
    return copy;
}

size_t DecodedFrame::Size() const {
    if (!picture || picture->linesize[0] <= 0 || picture->height <= 0) return 0;
    // Counts the first plane only, row padding included: a linesize of 1920 and a height of 1080
    // give 2073600 bytes.
    return size_t(picture->linesize[0]) * size_t(picture->height);
}
