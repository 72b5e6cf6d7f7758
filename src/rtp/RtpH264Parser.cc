/*
 * Supplies what the shared H.26x depacketizer needs for H.264: one ordered list of parameter sets,
 * the frame object, and the test for an aggregation packet.
 */
#include "rtp/RtpH264Parser.h"

#include "rtp/ByteReader.h"
#include "rtp/VideoFrameH26x.h"

namespace {

constexpr uint8_t kStapA = 24;
constexpr uint8_t kNalTypeMask = 0x1F;

// Inserting at the front keeps the first set ahead of the others, whose own order is unchanged.
std::vector<std::string> InOrder(std::string first, std::vector<std::string> more) {
    more.insert(more.begin(), std::move(first));
    return more;
}

}  // namespace

RtpH264Parser::RtpH264Parser(int32_t payloadType, uint32_t clockRate, std::string firstParameterSet,
                             std::vector<std::string> moreParameterSets)
    : RtpH26xParser(payloadType, clockRate, InOrder(std::move(firstParameterSet), std::move(moreParameterSets))) {}

std::unique_ptr<VideoFrameH26x> RtpH264Parser::MakeFrame(const timespec* captureTime) const {
    return std::make_unique<VideoFrameH26x>(FrameCapacity(), captureTime);
}

size_t RtpH264Parser::AggregationHeaderLength(std::span<const uint8_t> payload) const {
    return StapHeaderLength(payload);
}

size_t RtpH264Parser::StapHeaderLength(std::span<const uint8_t> payload) {
    uint8_t nalHeader = 0;
    if (!ByteReader(payload).ReadU8(nalHeader)) return 0;
    // The low five bits hold the type: 0x78 gives 24, a STAP-A with one header byte to skip, while
    // 0x65 gives 5 and so 0.
    return (nalHeader & kNalTypeMask) == kStapA ? 1 : 0;
}
