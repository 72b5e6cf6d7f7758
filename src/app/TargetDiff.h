#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "app/TargetsFile.h"

/// What a reload of the targets changes. Each list holds indexes, in list order; a target whose
/// options or address changed is removed and added again, since its stream is another one.
struct TargetDiff {
    std::vector<size_t> removed;     // into the running list: stop these jobs
    std::vector<size_t> added;       // into the new list: start these jobs
    std::vector<size_t> unchanged;   // into the new list: keep running as they are
    std::vector<size_t> relabelled;  // into the new list: keep running, take the new labels
};

/// Compares the running targets with the new ones by key; keys are unique in each list (as
/// ReadTargetsFile makes them). Pure: the caller starts and stops the jobs.
TargetDiff DiffTargets(std::span<const MonitorTarget> running, std::span<const MonitorTarget> wanted);
