#pragma once

#include <cstdio>
#include <memory>
#include <string>

class RtpParser;

namespace rtp_debug {

class AnalyserHeaders;

/// The analyser of `-a` number `number` (0 dumprtp, 1 rtpseqalarm, 2 dumpnal, 3 bitrate)
/// writing to `out`, after printing its header line there unless `headers` (those of `out`) says
/// it came already; `tag` starts each of its lines (not the header). Any other number prints an
/// error and gives null.
std::unique_ptr<RtpParser> CreateAnalyser(int number, FILE* out, AnalyserHeaders& headers,
                                          const std::string& tag = {});

}  // namespace rtp_debug
