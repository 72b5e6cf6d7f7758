#include "analysis/AnalyserFactory.h"

#include "analysis/AnalyserHeaders.h"
#include "analysis/BitrateMonitorParser.h"
#include "analysis/NALDumpParser.h"
#include "analysis/RtpDumpParser.h"
#include "analysis/RtpSequenceNumberAlarmParser.h"

namespace rtp_debug {

std::unique_ptr<RtpParser> CreateAnalyser(int number, FILE* out) {
    switch (number) {
        case 0:
            AnalyserHeaders::PrintRtpDump(out);
            return std::make_unique<RtpDumpParser>(out);
        case 1:
            AnalyserHeaders::PrintSequenceAlarm(out);
            return std::make_unique<RtpSequenceNumberAlarmParser>(out);
        case 2:
            AnalyserHeaders::PrintNalDump(out);
            return std::make_unique<NALDumpParser>(out);
        case 3:
            // Its table heading goes to standard output once, when the first one is attached.
            return std::make_unique<BitrateMonitorParser>(out);
        default:
            fprintf(out, "Incorrect analyser number %i\n", number);
            return nullptr;
    }
}

}  // namespace rtp_debug
