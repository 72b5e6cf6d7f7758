/*
 * Supplies what the shared H.26x depacketizer needs for H.265: the parameter sets as given, H.265
 * frames, and the test for an aggregation packet.
 */
#include "rtp/RtpH265Parser.h"

#include "rtp/ByteReader.h"
#include "rtp/VideoFrameH265.h"

namespace {

constexpr uint8_t kAggregationPacket = 48;
constexpr size_t kPayloadHeaderLength = 2;

}  // namespace

RtpH265Parser::RtpH265Parser(int32_t payloadType, uint32_t clockRate, std::vector<std::string> parameterSets)
    : RtpH26xParser(payloadType, clockRate, std::move(parameterSets)) {}

std::unique_ptr<VideoFrameH26x> RtpH265Parser::MakeFrame(const timespec* captureTime) const {
    return std::make_unique<VideoFrameH265>(FrameCapacity(), captureTime);
}

size_t RtpH265Parser::AggregationHeaderLength(std::span<const uint8_t> payload) const {
    return ApHeaderLength(payload);
}

size_t RtpH265Parser::ApHeaderLength(std::span<const uint8_t> payload) {
    uint8_t header0 = 0;
    if (!ByteReader(payload).ReadU8(header0)) return 0;
    // The type is the six bits below the top one: 0x60 >> 1 is 48, an aggregation packet, while
    // 0x26 gives 19 and so 0.
    return ((header0 >> 1) & 0x3F) == kAggregationPacket ? kPayloadHeaderLength : 0;
}
