#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/AnalyserKind.h"
#include "camera/StreamSpecification.h"

/// Camera credentials used unless the environment (VIDSONDE_USER, VIDSONDE_PASSWORD) or
/// -U/-P say otherwise.
inline constexpr const char* kDefaultUser = "root";
inline constexpr const char* kDefaultPassword = "kelp";

/// The per-job settings as the command line has set them so far; every host copies them.
struct JobOptions {
    int64_t frameLimit = 0;  // -n; 0 = endless
    std::string resolution;  // -r
    std::string framerate;   // -f, checked form
    int32_t compression = 0;
    int32_t encoding = 2;  // -e: 1 jpeg, 2 h264, 3 h265
    int32_t targetBitrate = 0;
    int32_t maxBitrate = 0;
    int32_t bitratePriority = 0;  // index into kBitratePriorityNames
    int32_t gopLength = 0;
    StreamSpecification stream;  // transport (-s) and mediaName (-T)
    std::string path;            // -p; empty = current directory
    std::string fileName = "-";  // -F; "-" = standard output
    std::string user = kDefaultUser;
    std::string password = kDefaultPassword;
    int32_t rtspPort = -1;                                  // -x; -1 = 554
    std::vector<const rtp_debug::AnalyserKind*> analysers;  // -a, in the order given
    bool frameMonitor = false;                              // -M
    bool tag = false;                // --tag: analyser and frame lines start with job and address
    std::string url;                 // -u; overrules the video options
    int32_t reorderWindowMs = -1;    // --reorder-window; -1 = the transport's default
    double frozenAfterSeconds = 10;  // --frozen-after
};

/// Every field equal, the stream's transport, track and multicast group included: a job whose
/// options differ in any of them is another job.
bool operator==(const JobOptions& a, const JobOptions& b);
