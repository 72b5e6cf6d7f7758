#pragma once

#include <cstdio>

#include "rtp/RtpParser.h"

namespace rtp_debug {

/// "dumpnal": one line per H.264 or H.265 packet (payload type 96) with its first NAL unit
/// header. Fragmentation and aggregation units are shown as they are, not opened.
class NALDumpParser : public RtpParser {
public:
    static constexpr int32_t kPayloadType = 96;

    /// `out` is the job's stream (not owned).
    explicit NALDumpParser(FILE* out);

    void Attach(Session* session) override;
    /// H.264: type, NRI and F of the one-byte header. H.265 (when the session's description
    /// says so): type, layer id (in the NRI column) and F of the two-byte header.
    void HandlePacket(std::unique_ptr<RtpPacket> packet) override;

private:
    bool IsH265() const;

    FILE* out;
};

}  // namespace rtp_debug
