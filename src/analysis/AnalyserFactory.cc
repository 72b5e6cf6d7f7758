/*
 * Maps a number to a newly made parser, printing any heading first so that it stands above the
 * parser's own lines. The caller owns the result and must test it for null.
 */
#include "analysis/AnalyserFactory.h"

#include "analysis/AnalyserHeaders.h"
#include "analysis/BitrateMonitorParser.h"
#include "analysis/NALDumpParser.h"
#include "analysis/RtpDumpParser.h"
#include "analysis/RtpSequenceNumberAlarmParser.h"

namespace rtp_debug {

std::unique_ptr<RtpParser> CreateAnalyser(int number, FILE* out, AnalyserHeaders& headers, const std::string& tag) {
    switch (number) {
        case 0:
            AnalyserHeaders::PrintRtpDump(out);
            return std::make_unique<RtpDumpParser>(out, RealtimeNow, tag);
        case 1:
            // The returned flag is ignored: a second alarm analyser on the same `headers` prints
            // no heading but is still created.
            headers.PrintSequenceAlarm(out);
            return std::make_unique<RtpSequenceNumberAlarmParser>(out, RealtimeNow, tag);
        case 2:
            headers.PrintNalDump(out);
            return std::make_unique<NALDumpParser>(out, tag);
        case 3:
            // Its table heading goes to standard output once, when the first one is attached.
            return std::make_unique<BitrateMonitorParser>(out);
        default:
            fprintf(out, "Incorrect analyser number %i\n", number);
            return nullptr;
    }
}

}  // namespace rtp_debug
