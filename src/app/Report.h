#pragma once

#include <cstdio>
#include <ctime>
#include <string_view>

#include "rtp/StreamStatistics.h"

/// Rates and shares of one stream over the time its statistics cover.
struct StreamFigures {
    double elapsedSeconds = 0;
    double fps = 0;  // as the table's FPS column shows it
    double bitrateKbps = 0;
    double lossPercent = 0;  // lost of all packets the stream should have brought
};

/// `now` stands in for the stop time when the statistics were never stopped; no time passed
/// gives rates of 0.
StreamFigures ComputeFigures(const StreamStatistics& statistics, const timespec& now);

/// The closing table: a header, then one row per job in command-line order. The whole table goes
/// to standard output; a job writing to a file of its own also gets its row there, under a header.
void PrintReportHeader(FILE* out);
/// Packets, losses, frames, broken frames, frame rate and URL of one job; a share or rate of
/// nothing received is "-". `now` stands in for the stop time when the statistics were never
/// stopped.
void PrintReportRow(FILE* out, const StreamStatistics& statistics, std::string_view url, const timespec& now);
