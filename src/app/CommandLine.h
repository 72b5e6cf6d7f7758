#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/JobOptions.h"

/// The exit status when the command line, an output file or the set-up was refused.
inline constexpr int kRefusedStatus = 255;

/// One camera address with a copy of the options that stood before it on the command line.
struct JobRequest {
    uint32_t address = 0;  // IPv4, network byte order
    JobOptions options;
    size_t index = 0;  // position among all requests of the line, before any shard is taken
};

/// Pass/fail limits a script gives the run; unset ones are not checked.
struct Thresholds {
    std::optional<double> maxLossPercent;  // --max-loss
    std::optional<double> minFps;          // --min-fps
    std::optional<double> maxJitterMs;     // --max-jitter
    std::optional<double> maxGopSeconds;   // --max-gop
    bool Any() const { return maxLossPercent || minFps || maxJitterMs || maxGopSeconds; }
};

/// One of N slices of the job list, K counted from 1.
struct Shard {
    uint32_t index = 1;
    uint32_t count = 1;
};

/// How --shard picks a run's share of the jobs.
enum class ShardBy {
    Slice,  // contiguous slices of the list in its order
    Hash,   // by the MD5 of each job's key, as Prometheus's hashmod relabelling
};

/// The long-running mode (--listen) that Prometheus scrapes, and what goes with it.
struct MonitorOptions {
    bool listen = false;
    uint32_t address = 0;  // IPv4, network byte order; 127.0.0.1 unless --listen names one
    uint16_t port = 0;
    std::string targetsFile;  // --targets; empty = the command line's hosts alone
    bool probeAny = false;    // --probe-any: /probe may reach hosts that are not targets
    double downAfterSeconds = 10;
    /// The longest wait between attempts on a failed stream: the backoff doubles up to it.
    double retryMaxSeconds = 60;
    /// What a job of the targets file copies: the options as the whole command line left them.
    JobOptions targetOptions;
};

/// What the command line asks for.
struct CommandLineResult {
    std::vector<JobRequest> requests;
    int32_t receiveBufferSize = 0;  // -S; 0 = keep the system's
    int64_t runTimeSeconds = 0;     // -E; 0 = run endless
    std::string jsonFile;           // --json; empty = none, "-" = standard output
    double intervalSeconds = 0;     // --interval; 0 = only at the end
    bool findings = true;           // --no-findings turns the section after the closing table off
    Thresholds thresholds;
    Shard shard;
    ShardBy shardBy = ShardBy::Slice;
    MonitorOptions monitor;
    /// Set when the process is to end now with this status (0 after the usage text, kRefusedStatus
    /// after an option error); nothing else is then filled in.
    std::optional<int> exitStatus;
};

/// A run of addresses, both ends in network byte order; {0, 0} = not valid.
struct HostRange {
    uint32_t first = 0;
    uint32_t last = 0;
};

/// Most job requests one command line may make: each becomes a stream, and a wide range would
/// otherwise exhaust memory long before any camera is contacted.
inline constexpr size_t kMaxJobRequests = 65536;

/// Reads one host argument ("a.b.c.d", a shorter form completing previous, or "x-y") against
/// the previous address (network byte order).
HostRange ParseHostRange(std::string_view text, uint32_t previous);

/// The option defaults; the environment may replace the camera credentials.
JobOptions DefaultJobOptions();

/// Turns a host name into an IPv4 address (network byte order); nothing when it does not resolve.
using HostResolver = std::function<std::optional<uint32_t>(const char* name)>;
/// The system's resolver (getaddrinfo, IPv4 only).
std::optional<uint32_t> ResolveHostName(const char* name);

/// Reads argv[1..argc) as options and hosts, writing the usage text to out and every message
/// about the line to err. A host that is neither an address nor a range is looked up with
/// `resolve`.
CommandLineResult ParseCommandLine(int argc, const char* const argv[], FILE* out, FILE* err,
                                   const HostResolver& resolve = ResolveHostName);

void PrintUsage(FILE* out);
/// "vidsonde 0.1.0 (git 1a2b3c4d5e6f)": the version the build was made as, and the commit it
/// was built from when there is one.
void PrintVersion(FILE* out);
/// The version the build was made as, and the commit it came from ("" when not known).
const char* BuildVersion();
const char* BuildRevision();

/// The jobs that slice `shard` keeps of `total` jobs in command-line order: contiguous slices,
/// the first `total % count` of them one job longer, so N runs with the same list and K = 1..N
/// cover every job exactly once. Returns [first, end).
std::pair<size_t, size_t> ShardSlice(Shard shard, size_t total);

/// What identifies a request among the targets and what --shard-by hash hashes: the address
/// text "a.b.c.d", or the -u URL as given when it is a whole URL (a path alone still goes to the
/// address).
std::string TargetKey(const JobRequest& request);

/// Whether the job at `index` of `total`, known as `key` (TargetKey), belongs to `shard`.
bool InShard(Shard shard, ShardBy by, std::string_view key, size_t index, size_t total);

/// The stream a request asks for: its -u URL, or the camera's live stream built from its video
/// options; an "http"/"HTTP" URL is always fetched as multipart JPEG.
std::unique_ptr<StreamSpecification> MakeStreamSpecification(const JobOptions& options);
