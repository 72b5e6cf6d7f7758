#pragma once

#include <string>
#include <vector>

#include "rtp/RtpH26xParser.h"

/// Depacketizer of H.265 RTP streams (RFC 7798) into access units; aggregation packets are
/// opened (without decoding order numbers, which only sprop-max-don-diff would announce).
class RtpH265Parser : public RtpH26xParser {
public:
    /// The parameter sets are the decoded sprop-vps, sprop-sps and sprop-pps entries.
    RtpH265Parser(int32_t payloadType, uint32_t clockRate, std::vector<std::string> parameterSets);

    /// Bytes before the first NAL unit size when `payload` is an aggregation packet; 0 otherwise.
    static size_t ApHeaderLength(std::span<const uint8_t> payload);

protected:
    std::unique_ptr<VideoFrameH26x> MakeFrame(const timespec* captureTime) const override;
    size_t AggregationHeaderLength(std::span<const uint8_t> payload) const override;
};
