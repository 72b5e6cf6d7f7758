#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtp/H26xCodecGuess.h"
#include "rtp/RtpH26xParser.h"

/// Depacketizer of an H.264 or H.265 stream whose description does not say which (a video
/// format without rtpmap, or fmtp parameters of both): the first payloads' NAL unit headers
/// decide (H26xCodecGuess). The packets before the decision are held, copied, and then go
/// through the packet path in arrival order, so nothing is lost or counted twice.
class RtpH26xDetectingParser : public RtpH26xParser {
public:
    /// Packets held at most before the codec is settled by the votes so far.
    static constexpr size_t kMaxHeldPackets = 32;
    /// Bytes held at most (whole RTP packets) before the codec is settled likewise.
    static constexpr size_t kMaxHeldBytes = 512 * 1024;

    /// The parameter sets of each codec are the description's, in the order a decoder needs
    /// them; `fallback` is taken when the payloads never tell.
    RtpH26xDetectingParser(int32_t payloadType, uint32_t clockRate, std::vector<std::string> h264Sets,
                           std::vector<std::string> h265Sets, H26xCodec fallback = H26xCodec::H264);
    ~RtpH26xDetectingParser() override;

    /// A new PLAY: the held packets belong to the stream before and go uncounted; the votes
    /// stay, as does a codec once decided.
    void Reset() override;
    void HandlePacket(const RtpPacket& packet) override;

    /// The codec, once decided.
    std::optional<H26xCodec> Codec() const { return codec; }
    size_t HeldPackets() const { return held.size(); }

protected:
    std::unique_ptr<VideoFrameH26x> MakeFrame(const timespec* captureTime) const override;
    size_t AggregationHeaderLength(std::span<const uint8_t> payload) const override;

private:
    struct HeldPacket {
        std::vector<uint8_t> bytes;  // the whole RTP packet
        timespec arrival{};
    };

    void Decide(H26xCodec decided);

    H26xCodecGuess guess;
    std::optional<H26xCodec> codec;
    H26xCodec fallback;
    std::vector<std::string> h264Sets;
    std::vector<std::string> h265Sets;
    std::vector<HeldPacket> held;
    size_t heldBytes = 0;
};
