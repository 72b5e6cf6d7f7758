/*
 * Writes one line of header fields for each RTP packet handed to it and flushes the output after
 * each one. It keeps no state between packets.
 */
#include "analysis/RtpDumpParser.h"

#include "analysis/WallClockText.h"
#include "common/OutputLines.h"

namespace rtp_debug {

RtpDumpParser::RtpDumpParser(FILE* out, Clock wallClock, std::string tag)
    : RtpParser(0, 0), out(out), wallClock(std::move(wallClock)), tag(std::move(tag)) {}

void RtpDumpParser::Attach(ParserHost* session) {
    if (!Remember(session)) return;
    RegisterKey(session, 0);
}

void RtpDumpParser::HandlePacket(const RtpPacket& packet) {
    // The time shown is read while the line is being made, not taken from the packet, whose own
    // timestamp has a separate column.
    char now[kWallClockTextSize];
    RenderWallClock(now, wallClock());
    fprintf(out, "%sRTPDUMP: %10u\t%s\t%u %u %u %u %5u\t%u\t%u\t%6u %zu\n", tag.c_str(), packet.Timestamp(), now,
            unsigned(packet.Version()), unsigned(packet.PaddingBit()), unsigned(packet.ExtensionBit()),
            unsigned(packet.CsrcCount()), unsigned(packet.Marker()), unsigned(packet.PayloadType()),
            unsigned(packet.Sequence()), packet.Ssrc(), packet.payloadLength);
    FlushLines(out);
}

}  // namespace rtp_debug
