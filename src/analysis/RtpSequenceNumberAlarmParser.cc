/*
 * Compares each packet's sequence number with that of the packet before it and prints an alarm
 * line when it does not follow. Both registered payload types share the one stored number.
 */
#include "analysis/RtpSequenceNumberAlarmParser.h"

#include <string>

#include "analysis/ShortName.h"
#include "analysis/WallClockText.h"
#include "common/OutputLines.h"
#include "rtp/SequenceNumbers.h"

namespace rtp_debug {

RtpSequenceNumberAlarmParser::RtpSequenceNumberAlarmParser(FILE* out, Clock wallClock, std::string tag)
    : RtpParser(0, 0), out(out), wallClock(std::move(wallClock)), tag(std::move(tag)) {}

void RtpSequenceNumberAlarmParser::Attach(ParserHost* session) {
    if (!Remember(session)) return;
    RegisterKey(session, kH264PayloadType);
    RegisterKey(session, kJpegPayloadType);
}

void RtpSequenceNumberAlarmParser::HandlePacket(const RtpPacket& packet) {
    const uint16_t sequence = packet.Sequence();
    // The field is wider than 16 bits so that -1 can never equal a real sequence number.
    if (previousSequence != -1) {
        const auto previous = static_cast<uint16_t>(previousSequence);
        if (!SequenceNumbers::Follows(sequence, previous)) {
            char now[kWallClockTextSize];
            RenderWallClock(now, wallClock());
            const ParserHost* session = AttachedSession();
            const std::string name = session ? ShortName(session->Url(), kNameLength) : std::string();
            // The received number comes first, then the expected one.
            fprintf(out, "%sSEQUENCEALARM:\t%s\t%u\t%u %s\n", tag.c_str(), now, unsigned(sequence),
                    unsigned(SequenceNumbers::Next(previous)), name.c_str());
            FlushLines(out);
        }
    }
    // Stored after an alarm too, so a single gap is reported once and checking resumes from the
    // new number.
    previousSequence = sequence;
}

}  // namespace rtp_debug
