#include "rtp/RtpH26xParser.h"

#include "rtp/ByteReader.h"
#include "rtp/VideoFrameH26x.h"

namespace {

std::span<const uint8_t> AsBytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

RtpH26xParser::RtpH26xParser(int32_t payloadType, uint32_t clockRate, std::vector<std::string> sets)
    : RtpParser(payloadType, clockRate) {
    SetParameterSets(std::move(sets));
}

void RtpH26xParser::SetParameterSets(std::vector<std::string> sets) {
    parameterSets = std::move(sets);
    std::erase_if(parameterSets, [](const std::string& set) { return set.empty(); });
    keySliceSets.reset();
    if (!parameterSets.empty()) keySliceSets = std::make_shared<const std::vector<std::string>>(parameterSets);
}

void RtpH26xParser::Restart() { insertParameterSets = true; }

void RtpH26xParser::Reset() {
    RtpParser::Reset();
    insertParameterSets = true;
    pictureBegun = false;
}

std::unique_ptr<MediaFrame> RtpH26xParser::NewFrame(const timespec* captureTime) {
    std::unique_ptr<VideoFrameH26x> frame = MakeFrame(captureTime);
    if (insertParameterSets) {
        // A decoder joining at this frame needs the parameter sets; empty ones add nothing.
        for (const std::string& set : parameterSets) frame->Append(AsBytes(set));
        insertParameterSets = false;
    }
    // The first frame may never reach a decoder (servers that send before their PLAY answer
    // find the filter not yet running): every key picture without sets of its own gets them,
    // before its first slice only.
    const bool newPicture = !pictureBegun || packetTimestamp != pictureTimestamp;
    if (newPicture) frame->describedParameterSets = keySliceSets;
    pictureBegun = true;
    pictureTimestamp = packetTimestamp;
    return frame;
}

void RtpH26xParser::AppendPayload(std::span<const uint8_t> payload, const PacketContext& packet) {
    packetTimestamp = packet.timestamp;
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
