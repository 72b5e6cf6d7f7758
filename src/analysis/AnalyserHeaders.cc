/*
 * Writes the column headings of three analysers. Two are guarded by flags kept in the object, so
 * analysers that share a stream must share one object too.
 */
#include "analysis/AnalyserHeaders.h"

#include "common/OutputLines.h"

namespace rtp_debug {

void AnalyserHeaders::PrintRtpDump(FILE* out) {
    fputs("RTPDUMP: TimeStamp\tLocaltime          \tV P E CSRCs\tMarker\tPT\tSeq_NR\tSSRC PayloadSize\n", out);
    FlushLines(out);
}

bool AnalyserHeaders::PrintSequenceAlarm(FILE* out) {
    // A repeated call stops here and writes nothing, so two alarm analysers give one heading.
    if (sequenceAlarmPrinted) return false;
    sequenceAlarmPrinted = true;
    fputs("SEQUENCEALARM:\tLocaltime\tSeq_nr\tExpected\t(and now we wait...)\n", out);
    FlushLines(out);
    return true;
}

bool AnalyserHeaders::PrintNalDump(FILE* out) {
    if (nalDumpPrinted) return false;
    nalDumpPrinted = true;
    fputs("NALDUMP:\tTimeStamp      \tType\tNRI\tF\tSize\n", out);
    FlushLines(out);
    return true;
}

}  // namespace rtp_debug
