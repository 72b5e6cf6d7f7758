/*
 * Feeds one session's packet sizes into a row of a shared reporter. Attaching picks the reporter
 * and gets the row, and each packet is then counted there.
 */
#include "analysis/BitrateMonitorParser.h"

#include "analysis/BitrateReporter.h"
#include "analysis/ShortName.h"
#include "session/Session.h"

namespace rtp_debug {

BitrateMonitorParser::BitrateMonitorParser(FILE* out, ReporterSource source)
    : RtpParser(0, 0), out(out), source(std::move(source)) {}

void BitrateMonitorParser::Attach(ParserHost* session) {
    if (!Remember(session)) return;
    RegisterKey(session, kH264PayloadType);
    RegisterKey(session, kJpegPayloadType);
    reporter = source ? source(session->Thread()) : BitrateReporter::Shared(session->Thread());
    if (reporter == nullptr) return;
    row = reporter->AddRow(ShortName(session->Url(), kNameLength));
}

void BitrateMonitorParser::HandlePacket(const RtpPacket& packet) {
    // Null before a successful attach, or when the source gave no reporter; packets then go
    // uncounted.
    if (reporter == nullptr) return;
    reporter->Count(row, packet.TotalLength());
}

}  // namespace rtp_debug
