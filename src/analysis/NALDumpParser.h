#pragma once

#include <cstdio>

#include "rtp/RtpParser.h"

namespace rtp_debug {

/// "dumpnal": one line per H.264 packet (payload type 96) with its first NAL unit header.
/// Fragmentation and aggregation units are shown as they are, not opened.
class NALDumpParser : public RtpParser {
public:
    static constexpr int32_t kPayloadType = 96;

    /// `out` is the job's stream (not owned).
    explicit NALDumpParser(FILE* out);

    void Attach(Session* session) override;
    void HandlePacket(std::unique_ptr<RtpPacket> packet) override;

private:
    FILE* out;
};

}  // namespace rtp_debug
