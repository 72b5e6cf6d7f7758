#include "rtp/RtpH26xParser.h"

#include "rtp/ByteReader.h"
#include "rtp/VideoFrameH26x.h"

namespace {

std::span<const uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

RtpH26xParser::RtpH26xParser(int32_t payloadType, uint32_t clockRate, std::vector<std::string> parameterSets)
    : RtpParser(payloadType, clockRate), parameterSets(std::move(parameterSets)) {}

void RtpH26xParser::Restart() { insertParameterSets = true; }

void RtpH26xParser::Reset() {
    RtpParser::Reset();
    insertParameterSets = true;
}

std::unique_ptr<MediaFrame> RtpH26xParser::NewFrame(const timespec* captureTime) {
    std::unique_ptr<VideoFrameH26x> frame = MakeFrame(captureTime);
    if (insertParameterSets) {
        // A decoder joining at this frame needs the parameter sets; empty ones add nothing.
        for (const std::string& set : parameterSets) frame->Append(AsBytes(set));
        insertParameterSets = false;
    }
    return frame;
}

void RtpH26xParser::AppendPayload(std::span<const uint8_t> payload, const PacketContext& packet) {
    const size_t headerLength = AggregationHeaderLength(payload);
    if (headerLength == 0) {
        RtpParser::AppendPayload(payload, packet);
        return;
    }
    // RFC 6184 5.7.1 (STAP-A) and RFC 7798 4.4.2 (AP, without DONL): after the payload header,
    // each NAL unit follows its 16-bit size.
    // +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
    // | payload header| NALU 1 Size                   | NALU 1 ...    |
    // | ...           | NALU 2 Size                   | NALU 2 ...    |
    ByteReader reader(payload);
    int lastResult = AppendIgnored;
    bool whole = reader.Skip(headerLength);
    while (whole && reader.Remaining() > 0) {
        uint16_t size = 0;
        std::span<const uint8_t> unit;
        whole = reader.ReadU16(size) && reader.Take(size, unit);
        if (whole) lastResult = AppendUnit(unit, packet);
    }
    if (!whole) malformedAggregates += 1;
    EndPacket(lastResult, packet);
}
