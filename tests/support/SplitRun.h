#pragma once

#include <chrono>
#include <string>
#include <vector>

/// A finished run of vidsonde with its standard output and standard error kept apart.
struct SplitRun {
    int status = -1;  // -1: still running at the time limit (then killed)
    std::string out;
    std::string err;
};

/// Runs the vidsonde binary under test with `args`, standard input read from `input`, and
/// waits at most `limit` for it to end.
SplitRun RunVidsondeSplit(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                          const std::string& input = "/dev/null");
