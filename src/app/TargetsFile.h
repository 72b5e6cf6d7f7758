#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/CommandLine.h"
#include "app/JobOptions.h"

/// One stream the targets file asks for.
struct MonitorTarget {
    /// Its identity across reloads: "a.b.c.d", or the URL as written.
    std::string key;
    /// The job it makes: the file's defaults, with -u set for a URL; index is its place in the file.
    JobRequest request;
    /// The entry's labels, sorted by name.
    std::vector<std::pair<std::string, std::string>> labels;
};

/// The targets, or a message naming the file and what is wrong in it (the caller keeps the list
/// it has).
using TargetsOrError = std::variant<std::vector<MonitorTarget>, std::string>;

/// A file beyond this is not a hand-kept list of cameras; reading it would only cost memory.
inline constexpr size_t kMaxTargetsFileBytes = 4 * 1024 * 1024;
/// Label values go into every series of the target: long ones would swamp each scrape.
inline constexpr size_t kMaxLabelValueBytes = 1024;

/// Reads Prometheus's file service-discovery format: a JSON list of
/// {"targets": ["a.b.c.d", "a.b.c.d-e", "rtsp://...", ...], "labels": {"name": "value", ...}}
/// (labels optional). An address, a range (the first address written out in full) or a host
/// name (looked up with `resolve`) becomes one job per address with `defaults`; an rtsp:// or
/// http:// URL one job with -u set to it. At most kMaxJobRequests jobs, each key once.
TargetsOrError ParseTargets(std::string_view text, std::string_view fileName, const JobOptions& defaults,
                            const HostResolver& resolve);

/// ParseTargets on the file at `path`, which may be at most kMaxTargetsFileBytes long.
TargetsOrError ReadTargetsFile(const std::string& path, const JobOptions& defaults,
                               const HostResolver& resolve = ResolveHostName);
