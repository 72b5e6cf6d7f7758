#pragma once

#include <cstdio>

namespace rtp_debug {

/// The header lines printed when an analyser is created. Two of them appear once per process
/// only, in the output of the first job that asks for them.
class AnalyserHeaders {
public:
    /// Every dumprtp instance prints it.
    static void PrintRtpDump(FILE* out);
    /// First call per process only; true when it printed.
    static bool PrintSequenceAlarm(FILE* out);
    /// First call per process only; true when it printed.
    static bool PrintNalDump(FILE* out);
    /// Forgets which once-only headers were printed (tests).
    static void ResetForTest();

private:
    static bool sequenceAlarmPrinted;
    static bool nalDumpPrinted;
};

}  // namespace rtp_debug
