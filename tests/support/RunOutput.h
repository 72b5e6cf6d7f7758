#pragma once

#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

/// One row of vidsonde's closing table.
struct ReportRow {
    unsigned long packets = 0, lostPackets = 0, frames = 0, brokenFrames = 0;
    double fps = 0;
    std::string url;
};

/// The rows of the closing table found in a run's output.
std::vector<ReportRow> ReportRows(const std::string& text);
/// Lines of `text` in which `pattern` is found.
int CountLines(const std::string& text, const std::regex& pattern);
/// Occurrences of `piece` in `text`.
int Count(const std::string& text, const std::string& piece);
/// `text` without the lines that tell a stream started playing: what is left of vidsonde's
/// messages then tells of trouble only.
std::string WithoutPlayingLines(const std::string& text);
/// The vidsonde binary under test followed by `args`.
std::vector<std::string> VidsondeArgs(std::initializer_list<std::string> args);
/// The start of a frame-monitor line: frame number and time.
extern const std::regex kFrameLine;
