#pragma once

#include "rtp/RtpParser.h"

/// Concatenates audio payloads into a plain frame that ends with a marker bit.
class RtpAudioParser : public RtpParser {
public:
    RtpAudioParser(int32_t payloadType, uint32_t clockRate);

    std::unique_ptr<MediaFrame> NewFrame(const timespec* captureTime) override;
};
