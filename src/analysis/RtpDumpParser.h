#pragma once

#include <cstdio>
#include <string>

#include "common/TimeHelpers.h"
#include "rtp/RtpParser.h"

namespace rtp_debug {

/// "dumprtp": one line per RTP packet of any payload type with the fixed-header fields.
class RtpDumpParser : public RtpParser {
public:
    /// `out` is the job's stream (not owned); `wallClock` gives the time of day of each line;
    /// `tag` starts every line.
    explicit RtpDumpParser(FILE* out, Clock wallClock = RealtimeNow, std::string tag = {});

    /// Registers as a receiver of every payload type.
    void Attach(ParserHost* session) override;
    void HandlePacket(const RtpPacket& packet) override;

private:
    FILE* out;
    Clock wallClock;
    std::string tag;
};

}  // namespace rtp_debug
