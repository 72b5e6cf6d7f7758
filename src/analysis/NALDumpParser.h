#pragma once

#include <cstdio>
#include <string>

#include "session/SdpDescription.h"

#include "rtp/H26xCodecGuess.h"
#include "rtp/RtpParser.h"

namespace rtp_debug {

/// "dumpnal": one line per H.264 or H.265 packet (payload type 96) with its first NAL unit
/// header. Fragmentation and aggregation units are shown as they are, not opened.
class NALDumpParser : public RtpParser {
public:
    static constexpr int32_t kPayloadType = 96;

    /// `out` is the job's stream (not owned); `tag` starts every line.
    explicit NALDumpParser(FILE* out, std::string tag = {});

    void Attach(ParserHost* session) override;
    /// H.264: type, NRI and F of the one-byte header. H.265 (when the session's description
    /// says so, or its packets where it cannot tell): type, layer id (in the NRI column) and F
    /// of the two-byte header.
    void HandlePacket(const RtpPacket& packet) override;

private:
    /// The codec the description gives payload type 96; Other without one.
    SdpCodec DescribedCodec() const;

    FILE* out;
    std::string tag;
    /// For a description that leaves the codec to the packets.
    H26xCodecGuess guess;
};

}  // namespace rtp_debug
