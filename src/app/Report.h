#pragma once

#include <cstdio>
#include <ctime>
#include <string_view>

#include "rtp/StreamStatistics.h"

/// The closing table: one header into the first finished job's stream, then one row per job.
void PrintReportHeader(FILE* out);
/// Packets, losses, frames, broken frames, frame rate and URL of one job. `now` stands in for
/// the stop time when the statistics were never stopped.
void PrintReportRow(FILE* out, const StreamStatistics& statistics, std::string_view url, const timespec& now);
