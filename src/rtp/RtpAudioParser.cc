/*
 * Gives the RtpParser base frames of FrameCapacity() bytes to fill, marked Generic rather than as
 * video.
 */
#include "rtp/RtpAudioParser.h"

RtpAudioParser::RtpAudioParser(int32_t payloadType, uint32_t clockRate) : RtpParser(payloadType, clockRate) {}

std::unique_ptr<MediaFrame> RtpAudioParser::NewFrame(const timespec* captureTime) {
    auto frame = std::make_unique<MediaFrame>(FrameCapacity(), captureTime);
    frame->kind = FrameKind::Generic;
    return frame;
}
