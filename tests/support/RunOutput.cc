/*
 * Takes the text output of a run apart line by line, so that tests can read its closing table,
 * count lines or pieces, and drop the messages about streams that started playing.
 */
#include "support/RunOutput.h"

#include <sstream>

const std::regex kFrameLine(R"(^\d{10} +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");

std::vector<ReportRow> ReportRows(const std::string& text) {
    // A share or rate of nothing received is "-".
    static const std::regex row(R"(^ *(\d+) +(\d+) +(?:[\d.]+%|-) +(\d+) +(\d+) +(?:[\d.]+%|-) +([\d.]+|-) (\S+)$)");
    std::vector<ReportRow> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        // The whole line must match, so headings and messages fall out here.
        if (!std::regex_match(line, match, row)) continue;
        // The percentages are matched but not captured, so groups 3 and 4 are the frame counts; a
        // "-" rate becomes 0.
        rows.push_back({std::stoul(match[1]), std::stoul(match[2]), std::stoul(match[3]), std::stoul(match[4]),
                        match[5] == "-" ? 0.0 : std::stod(match[5]), match[6]});
    }
    return rows;
}

int CountLines(const std::string& text, const std::regex& pattern) {
    int count = 0;
    std::istringstream lines(text);
    // A line with several matches still adds just 1.
    for (std::string line; std::getline(lines, line);) count += std::regex_search(line, pattern);
    return count;
}

int Count(const std::string& text, const std::string& piece) {
    int count = 0;
    // Advancing by one character counts overlaps too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

std::string WithoutPlayingLines(const std::string& text) {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // rfind limited to position 0 is a prefix test.
        if (line.rfind("vidsonde: playing ", 0) == 0) continue;
        kept += line;
        kept += '\n';
    }
    // The last line keeps its want of an end of line.
    if (!text.empty() && text.back() != '\n' && !kept.empty()) kept.pop_back();
    return kept;
}

std::vector<std::string> VidsondeArgs(std::initializer_list<std::string> args) {
    std::vector<std::string> all{VIDSONDE_BINARY};
    all.insert(all.end(), args);
    return all;
}
