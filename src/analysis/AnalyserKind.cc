/*
 * Holds one constant table of analysers, each entry pairing its name and number with a function
 * that creates it. Callers look an entry up by name or list them all, then call its `create`,
 * which prints any heading before making the parser.
 */
#include "analysis/AnalyserKind.h"

#include <algorithm>

#include "analysis/AnalyserHeaders.h"
#include "analysis/BitrateMonitorParser.h"
#include "analysis/NALDumpParser.h"
#include "analysis/RtpDumpParser.h"
#include "analysis/RtpSequenceNumberAlarmParser.h"

namespace rtp_debug {

namespace {

// The order here is that of the usage text, so the numbers run 0, 2, 1, 3. The lambdas capture
// nothing, which lets them convert to the plain function pointer in `create`.
constexpr AnalyserKind kAnalysers[] = {
    {"dumprtp", 0, "Dump RTP header info",
     [](FILE* out, AnalyserHeaders&, const std::string& tag) -> std::unique_ptr<RtpParser> {
         AnalyserHeaders::PrintRtpDump(out);
         return std::make_unique<RtpDumpParser>(out, RealtimeNow, tag);
     }},
    {"dumpnal", 2, "Dump NAL header info",
     [](FILE* out, AnalyserHeaders& headers, const std::string& tag) -> std::unique_ptr<RtpParser> {
         headers.PrintNalDump(out);
         return std::make_unique<NALDumpParser>(out, tag);
     }},
    {"rtpseqalarm", 1, "Print warning on missed RTP sequence numbers",
     [](FILE* out, AnalyserHeaders& headers, const std::string& tag) -> std::unique_ptr<RtpParser> {
         headers.PrintSequenceAlarm(out);
         return std::make_unique<RtpSequenceNumberAlarmParser>(out, RealtimeNow, tag);
     }},
    {"bitrate", 3, "Print bitrate statistics every 30 seconds",
     [](FILE* out, AnalyserHeaders&, const std::string&) -> std::unique_ptr<RtpParser> {
         // Its table heading goes to standard output once, when the first one is attached.
         return std::make_unique<BitrateMonitorParser>(out);
     }},
};

}  // namespace

std::span<const AnalyserKind> AllAnalysers() { return kAnalysers; }

std::vector<const AnalyserKind*> AnalysersByNumber() {
    std::vector<const AnalyserKind*> kinds;
    for (const AnalyserKind& kind : kAnalysers) kinds.push_back(&kind);
    // Sorts pointers and leaves the table alone: the result runs dumprtp, rtpseqalarm, dumpnal,
    // bitrate. The pointers stay valid for the whole run, as the table is static.
    std::sort(kinds.begin(), kinds.end(),
              [](const AnalyserKind* a, const AnalyserKind* b) { return a->number < b->number; });
    return kinds;
}

const AnalyserKind* FindAnalyser(std::string_view name) {
    for (const AnalyserKind& kind : kAnalysers) {
        // The whole name must match, case included: "dump" or an empty name finds nothing.
        if (name == kind.name) return &kind;
    }
    return nullptr;
}

}  // namespace rtp_debug
