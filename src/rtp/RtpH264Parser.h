#pragma once

#include <string>
#include <vector>

#include "rtp/RtpH26xParser.h"

/// Depacketizer of H.264 RTP streams (RFC 6184) into access units; STAP-A packets are opened,
/// STAP-B and MTAP are not.
class RtpH264Parser : public RtpH26xParser {
public:
    /// The parameter sets are the decoded "sprop-parameter-sets" entries (SPS first, then PPS).
    RtpH264Parser(int32_t payloadType, uint32_t clockRate, std::string firstParameterSet,
                  std::vector<std::string> moreParameterSets);

    /// Bytes before the first NAL unit size when `payload` is a STAP-A packet; 0 otherwise.
    static size_t StapHeaderLength(std::span<const uint8_t> payload);

protected:
    std::unique_ptr<VideoFrameH26x> MakeFrame(const timespec* captureTime) const override;
    size_t AggregationHeaderLength(std::span<const uint8_t> payload) const override;
};
