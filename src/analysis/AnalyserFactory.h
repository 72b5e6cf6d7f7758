#pragma once

#include <cstdio>
#include <memory>

class RtpParser;

namespace rtp_debug {

/// The analyser of `-a` number `number` (0 dumprtp, 1 rtpseqalarm, 2 dumpnal, 3 bitrate)
/// writing to `out`, after printing its header line there. Any other number prints an error
/// and gives null.
std::unique_ptr<RtpParser> CreateAnalyser(int number, FILE* out);

}  // namespace rtp_debug
