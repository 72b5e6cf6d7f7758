#pragma once

#include "rtp/RtpParser.h"

/// Collects the RTP/JPEG payloads of one image (RFC 2435 headers included, nothing rebuilt)
/// into a JPEG frame.
class RtpJpegParser : public RtpParser {
public:
    RtpJpegParser(int32_t payloadType, uint32_t clockRate);

    std::unique_ptr<MediaFrame> NewFrame(const timespec* captureTime) override;
};
