/*
 * Depacketizes H.26x video whose codec is not known beforehand. Packets of the media's payload
 * type are copied and held while their payloads feed a guess; once it decides, or a holding limit
 * is reached, the codec is fixed and the held packets are replayed through the base parser. From
 * then on packets go straight to the base, which gets its frames and aggregation headers by the
 * chosen codec.
 */
#include "rtp/RtpH26xDetectingParser.h"

#include "common/TimeHelpers.h"
#include "rtp/RtpH264Parser.h"
#include "rtp/RtpH265Parser.h"
#include "rtp/VideoFrameH265.h"

RtpH26xDetectingParser::RtpH26xDetectingParser(int32_t payloadType, uint32_t clockRate,
                                               std::vector<std::string> h264Sets, std::vector<std::string> h265Sets,
                                               H26xCodec fallback)
    : RtpH26xParser(payloadType, clockRate, {}),
      fallback(fallback),
      h264Sets(std::move(h264Sets)),
      h265Sets(std::move(h265Sets)) {}

RtpH26xDetectingParser::~RtpH26xDetectingParser() = default;

// Drops the packets still waiting, but a codec already decided stays, as does what the guess has
// gathered.
void RtpH26xDetectingParser::Reset() {
    RtpH26xParser::Reset();
    held.clear();
    heldBytes = 0;
}

void RtpH26xDetectingParser::HandlePacket(const RtpPacket& packet) {
    // Packets of another payload type go to the base at once, so they neither sway the guess nor
    // fill the hold.
    if (codec || packet.PayloadType() != PayloadType()) {
        RtpH26xParser::HandlePacket(packet);
        return;
    }
    guess.Offer(packet.Payload());
    // The descriptor points into a receive buffer that is reused after this call.
    const size_t length = packet.TotalLength();
    const timespec arrival = ArrivedAt(packet.arrival);
    held.push_back(HeldPacket{std::vector<uint8_t>(packet.header, packet.header + length), arrival});
    heldBytes += length;

    if (auto decided = guess.Decided()) {
        Decide(*decided);
    } else if (held.size() >= kMaxHeldPackets || heldBytes >= kMaxHeldBytes) {
        // At a limit the leading codec wins, and the fallback only when there is no leader.
        Decide(guess.Leader().value_or(fallback));
    }
}

void RtpH26xDetectingParser::Decide(H26xCodec decided) {
    // Set before the replay, because MakeFrame and AggregationHeaderLength choose by it.
    codec = decided;
    SetParameterSets(decided == H26xCodec::H265 ? std::move(h265Sets) : std::move(h264Sets));
    h264Sets.clear();
    h265Sets.clear();
    std::vector<HeldPacket> replay = std::move(held);
    held.clear();
    heldBytes = 0;
    for (HeldPacket& each : replay) {
        std::optional<RtpPacket> packet = BuildRtpPacket(each.bytes);
        if (!packet) continue;  // cannot be: the same bytes made a descriptor on arrival
        packet->arrival = each.arrival;
        // The base is called by name, with the arrival time saved when the packet was held, not
        // the time of the replay.
        ReplayAt(each.arrival, [&] { RtpH26xParser::HandlePacket(*packet); });
    }
}

std::unique_ptr<VideoFrameH26x> RtpH26xDetectingParser::MakeFrame(const timespec* captureTime) const {
    if (codec == H26xCodec::H265) return std::make_unique<VideoFrameH265>(FrameCapacity(), captureTime);
    return std::make_unique<VideoFrameH26x>(FrameCapacity(), captureTime);
}

size_t RtpH26xDetectingParser::AggregationHeaderLength(std::span<const uint8_t> payload) const {
    return codec == H26xCodec::H265 ? RtpH265Parser::ApHeaderLength(payload) : RtpH264Parser::StapHeaderLength(payload);
}
