#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtp/RtpParser.h"

class VideoFrameH26x;

/// What the H.264 and H.265 depacketizers share: the parameter sets of the session
/// description go in front of the first frame after every PLAY and in front of every key
/// slice whose access unit lacks them, and aggregation packets are opened so that each NAL
/// unit in them counts as a packet of its own.
class RtpH26xParser : public RtpParser {
public:
    void Restart() override;
    void Reset() override;
    std::unique_ptr<MediaFrame> NewFrame(const timespec* captureTime) override;

    bool InsertsParameterSets() const { return insertParameterSets; }
    /// Aggregation packets cut short by a NAL unit size that runs past their end; the rest of
    /// each was dropped. Counted over the parser's life, across PLAYs.
    uint64_t MalformedAggregates() const { return malformedAggregates; }

protected:
    /// `parameterSets` are the decoded NAL units of the session description, in the order a
    /// decoder needs them.
    RtpH26xParser(int32_t payloadType, uint32_t clockRate, std::vector<std::string> parameterSets);

    /// An empty frame of the parser's codec.
    virtual std::unique_ptr<VideoFrameH26x> MakeFrame(const timespec* captureTime) const = 0;
    /// Bytes before the first NAL unit size when `payload` is an aggregation packet that is
    /// opened; 0 for any other payload.
    virtual size_t AggregationHeaderLength(std::span<const uint8_t> payload) const = 0;

    void AppendPayload(std::span<const uint8_t> payload, const PacketContext& packet) override;
    /// Replaces the described parameter sets (for a parser that learns its codec late).
    void SetParameterSets(std::vector<std::string> sets);

private:
    std::vector<std::string> parameterSets;
    /// The same sets, handed to every frame that begins a picture, for its key slice; null when
    /// there are none.
    std::shared_ptr<const std::vector<std::string>> keySliceSets;
    /// RTP time stamps of the packet being appended and of the picture the last frame began:
    /// a frame with the same stamp is a further slice of that picture.
    uint32_t packetTimestamp = 0;
    uint32_t pictureTimestamp = 0;
    bool pictureBegun = false;
    bool insertParameterSets = true;
    uint64_t malformedAggregates = 0;
};
