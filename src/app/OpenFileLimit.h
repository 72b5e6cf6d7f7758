#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"

/// Open descriptors a run needs: a few of its own plus, per job, its connection (and libcurl's
/// copy of it for a while after the hand-over), the two UDP sockets of an RTP-over-UDP stream
/// and an output file.
uint64_t DescriptorsNeeded(const std::vector<JobRequest>& requests);

/// Raises the soft limit of open files to `needed`, as far as the hard limit allows. Returns a
/// message for the user when the hard limit is too low; nothing when the run fits.
std::optional<std::string> RaiseOpenFileLimit(uint64_t needed, size_t jobs);
