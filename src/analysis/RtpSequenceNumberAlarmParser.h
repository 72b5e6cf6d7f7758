#pragma once

#include <cstdio>
#include <string>

#include "common/TimeHelpers.h"
#include "rtp/RtpParser.h"

namespace rtp_debug {

/// "rtpseqalarm": a line for every break in the sequence numbers of the H.264 (96) and JPEG
/// (26) packets of a session, whatever their payload type or SSRC.
class RtpSequenceNumberAlarmParser : public RtpParser {
public:
    /// Display length of the stream URL in an alarm line.
    static constexpr uint32_t kNameLength = 50;
    static constexpr int32_t kH264PayloadType = 96;
    static constexpr int32_t kJpegPayloadType = 26;

    /// `out` is the job's stream (not owned); `wallClock` gives the time of day of each line;
    /// `tag` starts every line.
    explicit RtpSequenceNumberAlarmParser(FILE* out, Clock wallClock = RealtimeNow, std::string tag = {});

    void Attach(ParserHost* session) override;
    void HandlePacket(const RtpPacket& packet) override;
    // Reset (at every PLAY) keeps previousSequence: the first packet after a new PLAY is
    // compared with the last one before it.

private:
    FILE* out;
    Clock wallClock;
    std::string tag;
    int32_t previousSequence = -1;  // -1: no packet yet
};

}  // namespace rtp_debug
