#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class RtpParser;

namespace rtp_debug {

class AnalyserHeaders;

/// An analyser that -a can name: its word, its line in the usage text and how one is made.
struct AnalyserKind {
    const char* name;
    /// Its number: the order in which a refused -a lists the allowed names.
    int number;
    const char* help;
    /// Creates one writing to `out`, after printing its header line there unless `headers`
    /// (those of `out`) says it came already; `tag` starts each of its lines (not the header).
    std::unique_ptr<RtpParser> (*create)(FILE* out, AnalyserHeaders& headers, const std::string& tag);
};

/// Every analyser, in the order of the usage text.
std::span<const AnalyserKind> AllAnalysers();

/// Every analyser, in number order.
std::vector<const AnalyserKind*> AnalysersByNumber();

/// The analyser called `name`, or null.
const AnalyserKind* FindAnalyser(std::string_view name);

}  // namespace rtp_debug
