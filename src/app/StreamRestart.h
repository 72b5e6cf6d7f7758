#pragma once

#include <cstdint>
#include <string>

/// One restart of a job's stream: when, from the job's start, and why.
struct StreamRestart {
    int64_t sinceStartUs = 0;
    std::string cause;  // "curl 7", "status 503" or "watchdog"

    static constexpr const char* kWatchdog = "watchdog";
    /// The cause of a failed transfer: libcurl's code when it failed, else the answer's status.
    static std::string Cause(int curlCode, long status) {
        return curlCode != 0 ? "curl " + std::to_string(curlCode) : "status " + std::to_string(status);
    }
};
