#pragma once

#include <cstdio>

namespace rtp_debug {

/// The header lines printed when analysers are created, for one output stream. Two of them
/// appear once per stream only, before its first analyser of their kind: jobs that share a stream
/// share its headers, and a job with a file of its own gets them all in that file.
class AnalyserHeaders {
public:
    /// Every dumprtp instance prints it.
    static void PrintRtpDump(FILE* out);
    /// First call on this object only; true when it printed.
    bool PrintSequenceAlarm(FILE* out);
    /// First call on this object only; true when it printed.
    bool PrintNalDump(FILE* out);

private:
    bool sequenceAlarmPrinted = false;
    bool nalDumpPrinted = false;
};

}  // namespace rtp_debug
