#pragma once

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/AnalyserHeaders.h"
#include "analysis/FrozenPicture.h"
#include "app/CommandLine.h"
#include "app/StreamRecord.h"
#include "app/TargetsFile.h"
#include "eventloop/Callback.h"
#include "monitor/StreamSnapshot.h"

class CameraDriverManager;
class InputFilter;
class Job;
class JsonReport;
class NetworkThread;
class Session;
class SnapshotBoard;
class ProgressLine;
class TargetsWatcher;
class TerminalStatus;
struct Timer;

/// Where the long-running mode's targets come from, and the share of them this process takes.
struct TargetsSource {
    std::string path;
    JobOptions defaults;
    Shard shard;
    ShardBy shardBy = ShardBy::Slice;
};

/// The long-running mode's settings.
struct MonitorSettings {
    double downAfterSeconds = 10;    // a stream with no frame for this long is down
    double retryMaxSeconds = 60;     // the longest wait between attempts on a failed stream
    SnapshotBoard* board = nullptr;  // where the figures are published; may be null
};

/// Owns the job lists, decides what happens when a stream fails (retry twice, then give up),
/// moves jobs to the finished list when their stream has stopped, and prints the report.
class Application {
public:
    Application(NetworkThread* thread, CameraDriverManager* manager, FILE* console = stdout);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// One job per request, one camera driver per distinct address. Main thread, before the
    /// network thread runs.
    std::vector<Job*> CreateJobs(const std::vector<JobRequest>& requests);
    /// Wires every job to its session, filter, queue and output, and posts the start requests.
    /// An error (an output file that cannot be opened) is returned before anything is started.
    std::optional<std::string> SetUpJobs();
    /// Network thread, while the run goes on: creates, sets up and starts jobs for targets that
    /// came later. A job whose output cannot be opened is told and left idle.
    std::vector<Job*> AddJobs(const std::vector<JobRequest>& requests);

    int EndAllJobs(void* arg);
    int OnJobQueueEvent(void* queue, int code);
    int OnJobFinished(void* job);
    int OnSessionError(void* filter);

    /// Under the lock: whether any job is still active.
    bool HasActiveJobs();
    /// Under the lock: the closing table of every job on the console, and each job's row in its
    /// own output file when it has one.
    /// The closing table, then (unless `findings` is off) what a person should know of each
    /// stream.
    void PrintReport(bool findings = true, std::optional<double> maxGopSeconds = std::nullopt);

    /// Results for scripts: interval lines every `intervalSeconds` while the run goes on (0:
    /// none), and WriteResults at the end. Before the network thread starts.
    void SetJsonReport(JsonReport* report, double intervalSeconds);
    int OnIntervalTimer(void* arg);
    /// Draws the run's status line on `status` about once a second; `runSeconds` is -E (0:
    /// none). Only when standard error is a terminal; before the network thread starts.
    void ShowProgress(TerminalStatus* status, int64_t runSeconds);
    int OnProgressTimer(void* arg);
    /// Under the lock: one "stream" line per job, in command-line order, after the run.
    void WriteResults();
    /// Under the lock: names every stream that misses a threshold, one line each on `errors`;
    /// returns how many lines it wrote.
    size_t ReportMissedThresholds(const Thresholds& thresholds, FILE* errors);
    /// Writes one line to `errors` for every job that delivered no frame or whose session was
    /// given up, saying why; returns the count of lines.
    size_t ReportFailedJobs(FILE* errors);

    /// The long-running mode: a failed stream is retried for ever with a growing delay, every
    /// stream is watched for outages, and the figures are published about once a second.
    /// Before CreateJobs and before the network thread starts.
    void EnableMonitor(const MonitorSettings& settings);
    bool Monitoring() const { return monitorSettings.has_value(); }
    /// Network thread, under the lock: stops a job for good; once its stream has stopped it is destroyed,
    /// and it leaves the report.
    void RetireJob(Job& job);
    /// From any thread: a job of `seconds` for `request` on the network thread, whose figures
    /// come back through the future when it is over (nothing when it could not be made).
    std::future<std::optional<StreamSnapshot>> StartProbe(const JobRequest& request, int seconds);
    int OnProbeRequest(void* request);

    /// Reads the targets file, appends its jobs' requests to `requests` (after those there) and
    /// watches the file. Before CreateJobs; a message when the file cannot be used.
    std::optional<std::string> LoadTargets(const TargetsSource& source, std::vector<JobRequest>& requests);
    /// After CreateJobs: ties the file's targets to the jobs made for them.
    void AdoptTargetJobs();
    /// Network thread: the file changed (inotify), or SIGHUP asked to read it again.
    int OnTargetsChanged(void* arg);
    int OnReloadRequest(void* arg);
    Callback* ReloadCallback() { return &reloadCallback; }
    int OnMonitorTimer(void* arg);
    /// Under the lock: the streams' figures for a scrape, in command-line order.
    std::vector<StreamSnapshot> Snapshots(const timespec& now);

    Callback* EndCallback() { return &endCallback; }
    Timer* EndTimer() const { return endTimer; }
    std::vector<Job*> ActiveJobs();
    std::vector<Job*> FinishedJobs();

private:
    void Message(const char* format, ...) __attribute__((format(printf, 2, 3)));
    /// Finished and unfinished jobs alike, in command-line order. Under the lock.
    std::vector<Job*> AllJobsInOrder() const;
    /// Connects a job to its (possibly shared) input, makes its queue and analysers, and asks
    /// the input to start.
    void WireJob(Job& job);
    void NoteError(const InputFilter* filter, int curlCode, long status, SessionError::Action action);
    /// The error policy of the long-running mode: never give up, wait longer after each failure.
    int RetryMonitored(const InputFilter* filter, Session& session);
    /// Writes the events a watch has gathered: a JSON line each, and a line on standard error.
    void TellEvents(Job& job);
    void PrintAllFindings(const std::vector<Job*>& jobs, std::optional<double> maxGopSeconds, const timespec& now);
    /// The frozen-picture line on standard error, and the event in the results file.
    void TellFrozen(Job& job, const FrozenPicture::Event& event);
    /// The camera-clock line on standard error, and the event in the results file.
    void TellClockStep(Job& job, double atUnix, double sizeMs);
    /// Finishes the probes whose time is up. Under the lock.
    void FinishProbes(const timespec& now);
    void ReloadTargets();
    /// Starts, stops and relabels jobs so that the file's targets run as `wanted` says.
    void ApplyTargets(std::vector<MonitorTarget> wanted);

    NetworkThread* thread;
    CameraDriverManager* manager;
    FILE* console;
    std::vector<Job*> activeJobs;  // owned; left to the process exit when never finished
    std::vector<std::unique_ptr<Job>> finishedJobs;
    std::vector<int32_t> errorCounts;
    MethodCallback<Application> errorPolicy;
    ResultCodeMethodCallback<Application> jobQueueCallback;
    MethodCallback<Application> endCallback;
    MethodCallback<Application> jobFinishedCallback;
    Timer* endTimer;
    MethodCallback<Application> intervalCallback;
    JsonReport* jsonReport = nullptr;
    MethodCallback<Application> progressCallback;
    std::unique_ptr<ProgressLine> progress;
    TerminalStatus* terminalStatus = nullptr;
    std::optional<MonitorSettings> monitorSettings;
    MethodCallback<Application> monitorCallback;
    MethodCallback<Application> probeCallback;
    MethodCallback<Application> targetsChangedCallback;
    MethodCallback<Application> reloadCallback;
    uint64_t seenScrapes = 0;
    uint64_t randomState = 0x9E3779B97F4A7C15ULL;  // the retry delays' jitter, not security
    /// The position given to jobs made while the run goes on: after every job of the command line.
    size_t nextJobIndex = 0;
    // Outputs that have the frame monitor's legend, and the analyser headers of each output.
    std::set<FILE*> legends;
    std::map<FILE*, rtp_debug::AnalyserHeaders> headers;

    struct Probe {
        JobRequest request;  // until the network thread has made the job
        int seconds = 0;
        Job* job = nullptr;
        timespec due{};
        std::promise<std::optional<StreamSnapshot>> result;
    };
    /// Probes under way, each with its job; network thread, under the lock.
    std::vector<std::unique_ptr<Probe>> probes;

    std::optional<TargetsSource> targetsSource;
    std::unique_ptr<TargetsWatcher> targetsWatcher;
    std::vector<MonitorTarget> runningTargets;
    std::vector<Job*> targetJobs;  // the job of each running target, same order; may be null
    std::mutex lock;
};
