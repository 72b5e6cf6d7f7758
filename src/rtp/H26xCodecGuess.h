#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "rtp/VideoFrameH26x.h"

/// Tells H.264 from H.265 by the NAL unit headers of the first RTP payloads of a stream, for
/// descriptions that do not say which (no rtpmap) or say both. Pure logic: the caller offers
/// payloads in arrival order.
///
/// Each payload is checked against what the cameras send of either codec, strictly enough
/// that one codec's headers seldom pass for the other's:
///   H.264  |F|NRI|Type|                  F 0; slices 1 and 5, SEI 6, SPS 7, PPS 8, delimiter 9,
///                                        filler 12, STAP-A 24 and FU-A 28 opened; NRI non-zero
///                                        for IDR and parameter sets, zero for SEI, delimiter
///                                        and filler.
///   H.265  |F|Type|LayerId|TID|          F 0, layer id 0, TID not 0 (and 1 for parameter sets
///                                        and random-access pictures); defined VCL and non-VCL
///                                        types, AP 48 and FU 49 opened.
/// A payload that fits one codec only is a vote for it; one that fits both or neither says
/// nothing. The codec is decided when its votes lead by kLead.
class H26xCodecGuess {
public:
    /// Votes one codec needs over the other to be decided.
    static constexpr int kLead = 3;

    /// Takes one payload's vote; nothing once decided.
    void Offer(std::span<const uint8_t> payload);
    std::optional<H26xCodec> Decided() const { return decided; }
    /// The codec with more votes so far; nothing on a tie.
    std::optional<H26xCodec> Leader() const;
    /// Payloads offered before the decision.
    int Offered() const { return offered; }

    static bool FitsH264(std::span<const uint8_t> payload);
    static bool FitsH265(std::span<const uint8_t> payload);

private:
    std::optional<H26xCodec> decided;
    int h264Votes = 0;
    int h265Votes = 0;
    int offered = 0;
};
