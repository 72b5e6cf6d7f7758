#include "app/Application.h"

#include <algorithm>
#include <cstdarg>
#include <set>

#include "app/Findings.h"
#include "app/Job.h"
#include "app/JobFailure.h"
#include "app/JsonReport.h"
#include "app/ProgressLine.h"
#include "app/Report.h"
#include "app/TargetsWatcher.h"
#include "app/ThresholdCheck.h"
#include "common/HidePassword.h"
#include "common/OutputLines.h"
#include "common/TerminalStatus.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/Timer.h"
#include "media/ControlCode.h"
#include "media/InputFilter.h"
#include "session/Session.h"

namespace {
constexpr int kRetriesBeforeGivingUp = 2;
constexpr int kNoRetry = 2;
constexpr size_t kMessageBytes = 1024;
// The terminal's status line is refreshed about once a second, like ffmpeg's.
constexpr uint64_t kProgressIntervalUs = 1000000;
}  // namespace

Application::Application(NetworkThread* thread, CameraDriverManager* manager, FILE* console)
    : thread(thread),
      manager(manager),
      console(console),
      errorPolicy(this, &Application::OnSessionError),
      jobQueueCallback(this, &Application::OnJobQueueEvent),
      endCallback(this, &Application::EndAllJobs),
      jobFinishedCallback(this, &Application::OnJobFinished),
      endTimer(thread->CreateTimer(&endCallback, 0, false)),
      intervalCallback(this, &Application::OnIntervalTimer),
      progressCallback(this, &Application::OnProgressTimer),
      monitorCallback(this, &Application::OnMonitorTimer),
      probeCallback(this, &Application::OnProbeRequest),
      targetsChangedCallback(this, &Application::OnTargetsChanged),
      reloadCallback(this, &Application::OnReloadRequest) {}

Application::~Application() {
    finishedJobs.clear();
    for (Job* job : activeJobs) delete job;
    activeJobs.clear();
}

void Application::Message(const char* format, ...) {
    char buffer[kMessageBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::fputs(buffer, console);
    std::fflush(console);
}

int Application::EndAllJobs(void*) {
    std::lock_guard<std::mutex> guard(lock);
    // The run is over; the status line stays as it was until the main thread wipes it.
    progress.reset();
    for (auto it = activeJobs.rbegin(); it != activeJobs.rend(); ++it) {
        Job& job = **it;
        // A camera that took the connection but never answered has had no error to report yet
        // (its request waits for the transfer time-out); the run ends with a word about it.
        const Session* session = job.CurrentSession();
        if (session != nullptr && session->State() == SessionState::Starting && job.monitor.FrameCount() == 0)
            Message("vidsonde: No answer from the camera on session %s\n", HidePassword(session->Url()).c_str());
        if (job.queue) job.Stop();
    }
    return 0;
}

int Application::OnJobQueueEvent(void* queue, int code) {
    if (queue == nullptr) return 0;
    if (code == static_cast<int>(ControlCode::TimedOut)) {
        // The data watchdog found the stream silent; the session sets it up again.
        const timespec now = MonotonicNow();
        std::lock_guard<std::mutex> guard(lock);
        FILE* errors = StandardError();
        for (Job* job : activeJobs) {
            if (job->queue.get() != queue) continue;
            job->NoteRestart(StreamRestart::kWatchdog, now);
            if (job->watch) {
                const StreamStatistics counts = job->LiveStatistics();
                const uint64_t frames = job->monitor.FrameCount();
                const OutageCause cause = job->watch->SilenceCause(counts.packets, frames, job->SourceLeft());
                job->watch->OnBreak(cause, 0, now, counts.packets, frames);
            }
            // Said where the user looks: the table's row alone would not show it.
            const Session* session = job->CurrentSession();
            const Timer* watchdog = session != nullptr ? session->DataTimer() : nullptr;
            if (watchdog != nullptr)
                std::fprintf(errors, "vidsonde: %s: no data for %g s, restarting\n", job->DisplayUrl().c_str(),
                             static_cast<double>(watchdog->intervalUs) / 1e6);
            else
                std::fprintf(errors, "vidsonde: %s: no data, restarting\n", job->DisplayUrl().c_str());
        }
        std::fflush(errors);
        return 0;
    }
    if (code != static_cast<int>(ControlCode::Stopped)) return 0;
    std::lock_guard<std::mutex> guard(lock);
    for (Job* job : activeJobs) {
        if (job->queue.get() == queue) {
            // Finished in a later iteration, once the events already under way are handled.
            thread->PostToSelf(ProxyKind::InvokeCallback, &jobFinishedCallback, job);
            break;
        }
    }
    return 0;
}

int Application::OnJobFinished(void* arg) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = std::find(activeJobs.begin(), activeJobs.end(), static_cast<Job*>(arg));
    if (it == activeJobs.end()) return 0;
    const size_t index = static_cast<size_t>(it - activeJobs.begin());
    Job* job = *it;
    *it = activeJobs.back();
    activeJobs.pop_back();
    if (index < errorCounts.size()) {
        errorCounts[index] = errorCounts.back();
        errorCounts.pop_back();
    }
    if (job->queue) job->Stop();
    if (job->retiring) {
        // The input goes with its last job. Asked here, through the input's own notification
        // queue: the release the job's destructor posts travels through the job's queue, which
        // is gone by the time it would arrive, and a session left unreleased keeps its sockets.
        const bool shared = std::any_of(activeJobs.begin(), activeJobs.end(),
                                        [job](const Job* other) { return other->filter == job->filter; });
        if (!shared && job->filter != nullptr) job->filter->Release();
        delete job;
        return 1;
    }
    finishedJobs.emplace_back(job);
    return 1;
}

int Application::OnSessionError(void* arg) {
    auto* filter = static_cast<InputFilter*>(arg);
    size_t index = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        while (index < activeJobs.size() && activeJobs[index]->filter != filter) ++index;
        if (index == activeJobs.size()) {
            Message("vidsonde: Ignoring error on stream that's not in a job");
            return 0;
        }
    }
    Session* session = filter->GetSession();
    if (session == nullptr) return kNoRetry;
    if (monitorSettings) return RetryMonitored(filter, *session);
    const std::string url = HidePassword(session->Url());
    if (session->LastCurlCode() != 0) {
        int count;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (index >= errorCounts.size()) errorCounts.resize(index + 1, 0);
            count = ++errorCounts[index];
        }
        if (count <= kRetriesBeforeGivingUp) {
            NoteError(filter, session->LastCurlCode(), session->LastStatusCode(), SessionError::Action::Retry);
            Message("vidsonde: Retry after error %s on session %s\n", CurlCodeWords(session->LastCurlCode()).c_str(),
                    url.c_str());
            return 0;
        }
        NoteError(filter, session->LastCurlCode(), session->LastStatusCode(), SessionError::Action::GaveUp);
        Message("vidsonde: Giving up on session %s\n", url.c_str());
        return kNoRetry;
    }
    NoteError(filter, 0, session->LastStatusCode(), SessionError::Action::Stopped);
    const std::string status = StatusWords(session->LastStatusCode());
    if (session->LastErrorDetail().empty())
        Message("vidsonde: Error %s on session %s\n", status.c_str(), url.c_str());
    else
        Message("vidsonde: Error %s on session %s (%s)\n", status.c_str(), url.c_str(),
                session->LastErrorDetail().c_str());
    return kNoRetry;
}

bool Application::HasActiveJobs() {
    std::lock_guard<std::mutex> guard(lock);
    return !activeJobs.empty();
}

std::vector<Job*> Application::ActiveJobs() {
    std::lock_guard<std::mutex> guard(lock);
    return activeJobs;
}

std::vector<Job*> Application::FinishedJobs() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Job*> jobs;
    for (auto& job : finishedJobs) jobs.push_back(job.get());
    return jobs;
}

void Application::PrintReport(bool findings, std::optional<double> maxGopSeconds) {
    std::lock_guard<std::mutex> guard(lock);
    // In command-line order, so that a row is found where its camera was named. A job whose
    // stream did not wind down within the grace time still gets its row, from the figures taken
    // when it was told to stop.
    const std::vector<Job*> jobs = AllJobsInOrder();
    if (jobs.empty()) {
        std::fputs("No jobs to report", console);
        std::fflush(console);
        return;
    }
    // The whole table on the terminal, whatever -F says; a job with a file of its own also gets
    // its row there, under a header of the file's own.
    const timespec now = MonotonicNow();
    PrintReportHeader(console);
    for (Job* job : jobs) PrintReportRow(console, job->statistics, job->DisplayUrl(), now);
    FlushLines(console);
    std::set<FILE*> headed;
    for (Job* job : jobs) {
        FILE* out = job->Output();
        if (out == nullptr || out == console) continue;
        if (headed.insert(out).second) PrintReportHeader(out);
        PrintReportRow(out, job->statistics, job->DisplayUrl(), now);
        FlushLines(out);
    }
    if (findings) PrintAllFindings(jobs, maxGopSeconds, now);
}

void Application::PrintAllFindings(const std::vector<Job*>& jobs, std::optional<double> maxGopSeconds,
                                   const timespec& now) {
    // Named by address, as a person knows the camera; by URL where one address has more streams.
    std::map<std::string, size_t> perHost;
    for (const Job* job : jobs) ++perHost[job->host];
    std::vector<std::pair<std::string, std::vector<std::string>>> streams;
    for (const Job* job : jobs) {
        const double elapsed = ComputeFigures(job->statistics, now).elapsedSeconds;
        std::vector<std::string> lines = StreamFindings(job->Diagnostics(false), elapsed, maxGopSeconds);
        if (!lines.empty())
            streams.emplace_back(perHost[job->host] > 1 ? job->DisplayUrl() : job->host, std::move(lines));
    }
    PrintFindings(console, streams);
    FlushLines(console);
}

void Application::NoteError(const InputFilter* filter, int curlCode, long status, SessionError::Action action) {
    const timespec now = MonotonicNow();
    std::lock_guard<std::mutex> guard(lock);
    // Every job that shares the session saw the failure, though only the first is charged.
    for (Job* job : activeJobs) {
        if (job->filter != filter) continue;
        if (action == SessionError::Action::Retry) {
            ++job->retries;
            job->NoteRestart(StreamRestart::Cause(curlCode, status), now);
        }
        // A camera that fails for hours must not grow the record without bound; the first
        // errors tell the story, and the retry count keeps counting.
        if (job->errors.size() < Job::kMaxErrorsKept) job->errors.push_back(SessionError{curlCode, status, action});
    }
}

void Application::SetJsonReport(JsonReport* report, double intervalSeconds) {
    jsonReport = report;
    if (report == nullptr || intervalSeconds <= 0) return;
    const auto intervalUs = static_cast<uint64_t>(intervalSeconds * 1e6);
    Timer* timer = thread->CreateTimer(&intervalCallback, 0, true);
    thread->ArmTimer(timer, intervalUs, true, nullptr);
}

int Application::OnIntervalTimer(void*) {
    std::lock_guard<std::mutex> guard(lock);
    if (jsonReport == nullptr) return 0;
    const timespec now = MonotonicNow();
    std::vector<Job*> jobs = activeJobs;
    std::sort(jobs.begin(), jobs.end(), [](const Job* a, const Job* b) { return a->index < b->index; });
    for (const Job* job : jobs) jsonReport->WriteInterval(job->Record(job->LiveStatistics(), true), now);
    return 0;
}

void Application::ShowProgress(TerminalStatus* status, int64_t runSeconds) {
    if (status == nullptr) return;
    terminalStatus = status;
    progress = std::make_unique<ProgressLine>(true, MonotonicNow(), runSeconds);
    Timer* timer = thread->CreateTimer(&progressCallback, 0, true);
    thread->ArmTimer(timer, kProgressIntervalUs, true, nullptr);
}

int Application::OnProgressTimer(void*) {
    std::lock_guard<std::mutex> guard(lock);
    if (!progress || terminalStatus == nullptr) return 0;
    ProgressCounts counts;
    for (const Job* job : AllJobsInOrder()) {
        ++counts.total;
        counts.frames += job->monitor.FrameCount();
        counts.restarts += job->restartCount;
    }
    for (const Job* job : activeJobs) {
        counts.playing += job->Playing() ? 1 : 0;
        counts.lost += job->LiveStatistics().lostPackets;
    }
    for (const auto& job : finishedJobs) counts.lost += job->statistics.lostPackets;
    if (const auto line = progress->Update(MonotonicNow(), counts)) terminalStatus->Draw(*line);
    return 0;
}

std::vector<Job*> Application::AllJobsInOrder() const {
    std::vector<Job*> jobs = activeJobs;
    for (const auto& job : finishedJobs) jobs.push_back(job.get());
    std::sort(jobs.begin(), jobs.end(), [](const Job* a, const Job* b) { return a->index < b->index; });
    return jobs;
}

void Application::WriteResults() {
    std::lock_guard<std::mutex> guard(lock);
    if (jsonReport == nullptr) return;
    const timespec now = MonotonicNow();
    for (const Job* job : AllJobsInOrder()) jsonReport->WriteStream(job->Record(job->statistics, false), now);
}

size_t Application::ReportMissedThresholds(const Thresholds& thresholds, FILE* errors) {
    std::lock_guard<std::mutex> guard(lock);
    if (!thresholds.Any()) return 0;
    const timespec now = MonotonicNow();
    size_t lines = 0;
    for (const Job* job : AllJobsInOrder()) {
        const DiagnosticsRecord diagnostics = job->Diagnostics(false);
        for (const std::string& reason :
             MissedThresholds(thresholds, job->statistics, now, diagnostics.maxGopSeconds)) {
            std::fprintf(errors, "vidsonde: job %zu, %s: misses %s\n", job->index, job->DisplayUrl().c_str(),
                         reason.c_str());
            ++lines;
        }
    }
    std::fflush(errors);
    return lines;
}

size_t Application::ReportFailedJobs(FILE* errors) {
    std::lock_guard<std::mutex> guard(lock);
    size_t lines = 0;
    for (const Job* job : AllJobsInOrder()) {
        const StreamRecord record = job->Record(job->statistics, false);
        const auto failure = DescribeJobFailure(job->errors, job->monitor.FrameCount(), record.transport);
        if (!failure) continue;
        std::fprintf(errors, "vidsonde: job %zu, %s: %s\n", job->index, job->DisplayUrl().c_str(), failure->c_str());
        ++lines;
    }
    std::fflush(errors);
    return lines;
}
