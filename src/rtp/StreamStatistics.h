#pragma once

#include <cstdint>
#include <ctime>

/// Counters of one stream parser.
struct StreamStatistics {
    timespec start{};
    timespec stop{};
    uint64_t packets = 0;
    uint64_t lostPackets = 0;
    uint64_t frames = 0;
    uint64_t brokenFrames = 0;
};
