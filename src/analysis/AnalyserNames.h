#pragma once

#include <array>
#include <cstdint>
#include <string_view>

/// An analyser that -a can name.
struct AnalyserName {
    const char* name;
    int32_t number;
    const char* help;
};

/// In number order: an analyser's number is its index here.
inline constexpr std::array<AnalyserName, 4> kAnalyserNames = {{
    {"dumprtp", 0, "Dump RTP header info"},
    {"rtpseqalarm", 1, "Print warning on missed RTP sequence numbers"},
    {"dumpnal", 2, "Dump NAL header info"},
    {"bitrate", 3, "Print bitrate statistics every 30 seconds"},
}};

static_assert([] {
    for (size_t i = 0; i < kAnalyserNames.size(); ++i)
        if (kAnalyserNames[i].number != int32_t(i)) return false;
    return true;
}());

/// The number of the analyser called name, or -1.
inline int32_t FindAnalyser(std::string_view name) {
    for (const AnalyserName& analyser : kAnalyserNames) {
        if (name == analyser.name) return analyser.number;
    }
    return -1;
}
