#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/CommandLine.h"

/// The file a job's -F name opens: inside the -p directory when there is one.
std::string OutputPath(const std::string& directory, const std::string& fileName);

/// `fileName` with "-" and `address` put before its extension ("cam.txt" -> "cam-10.0.0.2.txt");
/// appended when the last part of the name has none.
std::string NameWithAddress(std::string_view fileName, std::string_view address);

/// "[3 10.0.0.3] ": what starts every analyser and frame line of job `job` under --tag.
std::string LineTag(size_t job, std::string_view host);

/// A -F name that several jobs would have opened, and the files they open instead.
struct SharedOutput {
    std::string path;                // as the jobs would have opened it
    std::vector<std::string> files;  // one per job, in command-line order
    std::vector<size_t> jobs;        // the JobRequest::index of each file's job
};

/// Whether several jobs may write to `path` together: a device or a pipe (/dev/null,
/// /dev/stdout) takes their lines as they come, and a name derived from it could not be opened.
using SharedPathCheck = std::function<bool(const std::string& path)>;
/// True for a path that exists and is not a regular file.
bool IsSharedDevice(const std::string& path);

/// Gives every job whose output path another job uses too a file of its own, its address put
/// into the name (and its job number as well when the address repeats or the name is taken), so
/// that no job's lines are lost in a file another job truncated. Returns the names changed.
std::vector<SharedOutput> SeparateSharedOutputs(std::vector<JobRequest>& requests,
                                                const SharedPathCheck& mayShare = IsSharedDevice);

/// Files listed by name in the line about one shared name; a range of hundreds would make a line
/// nobody reads, and the rule shows in the first few.
inline constexpr size_t kListedFiles = 8;
/// The line (without newline) that tells the user of one SharedOutput.
std::string DescribeSharedOutput(const SharedOutput& shared);
