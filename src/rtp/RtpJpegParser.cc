/*
 * Makes the JPEG frames that the base parser's packet path fills and completes.
 */
#include "rtp/RtpJpegParser.h"

#include "rtp/VideoFrameJPEG.h"

RtpJpegParser::RtpJpegParser(int32_t payloadType, uint32_t clockRate) : RtpParser(payloadType, clockRate) {}

std::unique_ptr<MediaFrame> RtpJpegParser::NewFrame(const timespec* captureTime) {
    // Capacity follows recent frame sizes, to spare regrowth while appending.
    return std::make_unique<VideoFrameJPEG>(FrameCapacity(), captureTime);
}
