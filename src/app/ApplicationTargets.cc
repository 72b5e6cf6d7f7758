// The targets file of the long-running mode: read at start, read again when it changes or on
// SIGHUP, and the running jobs brought in line with it.
#include <cstdio>
#include <map>

#include "app/Application.h"
#include "app/Job.h"
#include "app/TargetDiff.h"
#include "app/TargetsWatcher.h"
#include "eventloop/NetworkThread.h"

namespace {

/// The targets of `all` that this process serves.
std::vector<MonitorTarget> OwnShare(std::vector<MonitorTarget> all, const TargetsSource& source) {
    std::vector<MonitorTarget> own;
    const size_t total = all.size();
    // Position and total are those of the whole file, not of the share. Processes that read the
    // same file with different shard numbers thus cut it at the same places.
    for (size_t i = 0; i < total; ++i)
        if (InShard(source.shard, source.shardBy, all[i].key, i, total)) own.push_back(std::move(all[i]));
    return own;
}

}  // namespace

std::optional<std::string> Application::LoadTargets(const TargetsSource& source, std::vector<JobRequest>& requests) {
    targetsSource = source;
    TargetsOrError read = ReadTargetsFile(source.path, source.defaults);
    if (auto* error = std::get_if<std::string>(&read)) return *error;
    runningTargets = OwnShare(std::move(std::get<std::vector<MonitorTarget>>(read)), source);
    // After the command line's own jobs, in the file's order.
    size_t index = 0;
    // One past the highest index so far: with command-line jobs 0 to 2, the file's first target
    // gets 3. With no requests it starts at 0.
    for (const JobRequest& request : requests) index = std::max(index, request.index + 1);
    for (MonitorTarget& target : runningTargets) {
        // The index is kept in runningTargets as well as in the request, because AdoptTargetJobs
        // finds the jobs by it.
        target.request.index = index++;
        requests.push_back(target.request);
    }
    auto watcher = TargetsWatcher::Open(source.path);
    if (auto* error = std::get_if<std::string>(&watcher)) return *error;
    targetsWatcher = std::move(std::get<std::unique_ptr<TargetsWatcher>>(watcher));
    thread->WatchSocket(targetsWatcher->Fd(), &targetsChangedCallback);
    return std::nullopt;
}

void Application::AdoptTargetJobs() {
    // CreateJobs made the file's jobs with the indexes LoadTargets gave them.
    targetJobs.assign(runningTargets.size(), nullptr);
    std::map<size_t, size_t> byIndex;
    for (size_t i = 0; i < runningTargets.size(); ++i) byIndex[runningTargets[i].request.index] = i;
    for (Job* job : activeJobs) {
        auto found = byIndex.find(job->index);
        // Jobs of the command line itself have indexes that are not in the map and are passed
        // over.
        if (found == byIndex.end() || !job->watch) continue;
        targetJobs[found->second] = job;
        job->watch->key = runningTargets[found->second].key;
        job->watch->labels = runningTargets[found->second].labels;
    }
}

int Application::OnTargetsChanged(void*) {
    if (targetsWatcher && targetsWatcher->Changed()) ReloadTargets();
    return 0;
}

int Application::OnReloadRequest(void*) {
    ReloadTargets();
    return 0;
}

void Application::ReloadTargets() {
    // A reload can be asked for in a run that has no targets file.
    if (!targetsSource) return;
    TargetsOrError read = ReadTargetsFile(targetsSource->path, targetsSource->defaults);
    // A file that cannot be read or used changes nothing: the running targets and their jobs stay
    // until a later reading succeeds.
    if (auto* error = std::get_if<std::string>(&read)) {
        Message("vidsonde: %s; keeping the %zu targets read before\n", error->c_str(), runningTargets.size());
        return;
    }
    ApplyTargets(OwnShare(std::move(std::get<std::vector<MonitorTarget>>(read)), *targetsSource));
}

void Application::ApplyTargets(std::vector<MonitorTarget> wanted) {
    // Indexes in `removed` point into runningTargets; those in `added`, `unchanged` and
    // `relabelled` point into `wanted`. Mixing them up would stop the wrong job.
    const TargetDiff diff = DiffTargets(runningTargets, wanted);
    std::map<std::string, Job*> jobsByKey;
    for (size_t i = 0; i < runningTargets.size(); ++i) jobsByKey[runningTargets[i].key] = targetJobs[i];
    std::vector<Job*> jobs(wanted.size(), nullptr);
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i : diff.removed)
            if (Job* job = targetJobs[i]) RetireJob(*job);
        // A target that stays keeps its job, and with it the stream and counters. Only its place
        // in the list may change, hence the lookup by key.
        for (size_t i : diff.unchanged) jobs[i] = jobsByKey[wanted[i].key];
        for (size_t i : diff.relabelled) {
            jobs[i] = jobsByKey[wanted[i].key];
            if (jobs[i] != nullptr && jobs[i]->watch) jobs[i]->watch->labels = wanted[i].labels;
        }
    }
    std::vector<JobRequest> requests;
    for (size_t i : diff.added) {
        wanted[i].request.index = nextJobIndex++;
        requests.push_back(wanted[i].request);
    }
    // The lock is released for this call and taken again to fill in the results. The indexes
    // continue from nextJobIndex, so new jobs sort after those already running.
    const std::vector<Job*> made = AddJobs(requests);
    {
        std::lock_guard<std::mutex> guard(lock);
        // The jobs are matched to the added targets by position, so `requests` must be in the
        // order of diff.added.
        for (size_t k = 0; k < made.size() && k < diff.added.size(); ++k) {
            const size_t i = diff.added[k];
            jobs[i] = made[k];
            if (made[k]->watch) {
                made[k]->watch->key = wanted[i].key;
                made[k]->watch->labels = wanted[i].labels;
            }
        }
    }
    Message("vidsonde: targets read again: %zu added, %zu removed, %zu relabelled, %zu unchanged\n", diff.added.size(),
            diff.removed.size(), diff.relabelled.size(), diff.unchanged.size());
    // Replaced last and together: the diff, the key map and the removals above all read the old
    // lists, and targetJobs must match runningTargets entry by entry.
    runningTargets = std::move(wanted);
    targetJobs = std::move(jobs);
}
