// The long-running mode of the application: retries without end, outages and the figures a
// scrape reads.
#include <algorithm>
#include <cstdio>

#include "app/Application.h"
#include "app/Job.h"
#include "app/JsonReport.h"
#include "camera/CameraDriver.h"
#include "common/OutputLines.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/ThreadProxy.h"
#include "media/InputFilter.h"
#include "monitor/FailureCause.h"
#include "monitor/SnapshotBoard.h"
#include "session/Session.h"

namespace {

// One second, and so also the grain of everything OnMonitorTimer decides: an outage is noticed, or
// a probe ended, at the first tick after its time.
constexpr uint64_t kMonitorIntervalUs = 1000000;

// Copies one job's figures into a value that stays usable after the lock is gone. The job must
// have a watch, since it is dereferenced untested; Snapshots filters for that. All counters come
// from the one reading `s`, so that they belong to the same moment. The caller holds the lock, as
// the job's live state is read here.
StreamSnapshot MakeSnapshot(const Job& job, const StreamStatistics& s, const timespec& now) {
    const StreamWatch& watch = *job.watch;
    const OutageTracker& tracker = watch.Tracker();
    StreamSnapshot snapshot;
    snapshot.camera = job.host;
    snapshot.url = job.DisplayUrl();
    snapshot.labels = watch.labels;
    snapshot.up = tracker.Up();
    snapshot.packets = s.packets;
    snapshot.lostPackets = s.lostPackets;
    snapshot.latePackets = s.latePackets;
    snapshot.duplicatePackets = s.duplicatePackets;
    // A multipart stream keeps no parser counts: its frames are the ones the job handled.
    snapshot.frames = std::max<uint64_t>(s.frames, job.monitor.FrameCount());
    snapshot.brokenFrames = s.brokenFrames;
    snapshot.keyFrames = s.keyFrames;
    snapshot.bytes = s.bytes;
    snapshot.decodeErrors = s.decodeErrors;
    snapshot.kernelDrops = s.kernelDrops;
    snapshot.jitterSeconds = s.jitterMs / 1000.0;
    snapshot.frameIntervalMaxSeconds = watch.FrameIntervalMaxSeconds();
    snapshot.lastFrameAgeSeconds = watch.LastFrameAgeSeconds(now);
    snapshot.fps = watch.Fps();
    snapshot.sessionAgeSeconds = watch.SessionAgeSeconds(now);
    snapshot.downSecondsTotal = tracker.DownSeconds(now);
    // A negative time means that no first frame has been timed. It is passed on as exactly -1, so
    // a reader can tell it from a start that took 0 s.
    snapshot.firstFrameSeconds = s.firstFrameUs < 0 ? -1 : static_cast<double>(s.firstFrameUs) / 1e6;
    snapshot.clockDriftKnown = s.clockDriftKnown;
    snapshot.clockDriftPpm = s.clockDriftPpm;
    snapshot.reconnects = watch.Reconnects();
    snapshot.outages = tracker.Outages();
    // The diagnostics are built from the same reading `s` as the counters above, and this record
    // also becomes the JSON line below, so the two forms agree.
    const StreamRecord record = job.Record(s, true);
    const DiagnosticsRecord& d = record.diagnostics;
    snapshot.timestampBackward = d.backwardSteps;
    snapshot.timestampJumps = d.forwardJumps;
    snapshot.timestampRepeats = d.zeroSteps;
    snapshot.outOfOrderFrames = d.outOfOrder;
    snapshot.keyFrameIntervalMaxSeconds = d.maxGopSeconds;
    snapshot.senderReports = d.senderReports;
    // The known flag goes with the value: an offset that was never measured is stored as 0, which
    // only the flag tells from a clock that is exactly right. An offset of 250 ms becomes 0.25 s.
    snapshot.cameraClockKnown = d.clockOffsetMs.has_value();
    snapshot.cameraClockOffsetSeconds = d.clockOffsetMs.value_or(0) / 1000;
    snapshot.cameraDriftKnown = d.reportDriftPpm.has_value();
    snapshot.cameraDriftPpm = d.reportDriftPpm.value_or(0);
    snapshot.cameraClockSteps = d.clockSteps;
    snapshot.frozen = job.frozen.Frozen();
    snapshot.frozenSecondsTotal = d.frozenSeconds;
    snapshot.json = JsonReport::StreamLine(record, now);
    return snapshot;
}

// A status of 0 means there is none to tell, so the words are then the cause alone.
std::string CauseWords(const OutageEvent& event) {
    std::string words = Name(event.cause);
    if (event.status != 0) words += ", status " + std::to_string(event.status);
    return words;
}

}  // namespace

void Application::EnableMonitor(const MonitorSettings& settings) {
    // The settings are stored before the timer is armed: OnMonitorTimer takes the board from them,
    // and OnProbeRequest turns every probe away while they are missing.
    monitorSettings = settings;
    Timer* timer = thread->CreateTimer(&monitorCallback, 0, true);
    thread->ArmTimer(timer, kMonitorIntervalUs, true, nullptr);
}

// Tells each watched job on the failed input about the break, then sets the session's next delay.
// The session is never given up here; the growth of the delay comes from the job's Backoff.
int Application::RetryMonitored(const InputFilter* filter, Session& session) {
    const int curlCode = session.LastCurlCode();
    // A status counts only when curl reported no error of its own. After a failed transfer it is
    // set to 0, so the cause rests on the curl code.
    const long status = curlCode == 0 ? session.LastStatusCode() : 0;
    const OutageCause cause = CauseOfFailure(curlCode, status, session.KeepAliveFailing());
    const timespec now = MonotonicNow();
    uint64_t delayUs = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (Job* job : activeJobs) {
            // Several jobs may share the input, and each one with a watch must hear of the break.
            // That is why the loop goes on after the delay is set.
            if (job->filter != filter || !job->watch) continue;
            const StreamStatistics counts = job->LiveStatistics();
            job->watch->OnBreak(cause, status, now, counts.packets, job->monitor.FrameCount());
            // One session, one pace: the first job on it sets the delay.
            if (delayUs == 0) {
                // A xorshift step. The state must never be 0, as it would then stay 0 for ever;
                // the seed in the class is not, and these three steps never turn another value
                // into 0.
                randomState ^= randomState << 13;
                randomState ^= randomState >> 7;
                randomState ^= randomState << 17;
                // The top 53 bits divided by 2 to the 53rd give a number from 0 up to but not
                // including 1, each exact in a double. A shifted value of 4503599627370496 gives
                // 0.5.
                const double random = static_cast<double>(randomState >> 11) / 9007199254740992.0;
                delayUs = job->watch->Backoff().NextDelayUs(random);
            }
        }
    }
    // Told by the down and up lines: a line per attempt would bury them on a fleet.
    NoteError(filter, curlCode, session.LastStatusCode(), SessionError::Action::Retry);
    // Zero means that no watched job supplied a delay; the session then keeps the one it has.
    if (delayUs != 0) session.SetRetryDelay(delayUs);
    return 0;
}

void Application::TellEvents(Job& job) {
    // The repeated-break age is asked for even when there is no event, because sessions can break
    // again and again without an outage being declared. The early return needs both to be empty.
    const std::vector<OutageEvent> events = job.watch->TakeEvents();
    const auto repeated = job.watch->TakeRepeatedBreakAge();
    if (events.empty() && !repeated) return;
    FILE* errors = StandardError();
    const std::string url = job.DisplayUrl();
    for (const OutageEvent& event : events) {
        if (event.down)
            std::fprintf(errors, "vidsonde: %s: down, no frame for %.1f s (%s)\n", url.c_str(), event.durationSeconds,
                         CauseWords(event).c_str());
        else
            std::fprintf(errors, "vidsonde: %s: up again after %.1f s down (%s)\n", url.c_str(), event.durationSeconds,
                         CauseWords(event).c_str());
        // The record is made anew for each event from the live counters. Of two events in one
        // batch, both lines therefore carry the figures of now, not of the time of the event.
        if (jsonReport != nullptr)
            jsonReport->WriteEvent(job.Record(job.LiveStatistics(), true), event, job.realtimeOffset);
    }
    std::fflush(errors);
    if (repeated)
        Message("vidsonde: %s: three or more sessions broke at an age of about %.1f s: a session time-out?\n",
                url.c_str(), *repeated);
}

void Application::TellFrozen(Job& job, const FrozenPicture::Event& event) {
    // On standard error with the other changes of a stream (playing, down, up).
    FILE* errors = StandardError();
    if (event.frozen)
        std::fprintf(errors, "vidsonde: %s: picture frozen, unchanged for %.1f s\n", job.DisplayUrl().c_str(),
                     event.durationSeconds);
    else
        std::fprintf(errors, "vidsonde: %s: picture moving again after %.1f s frozen\n", job.DisplayUrl().c_str(),
                     event.durationSeconds);
    std::fflush(errors);
    if (jsonReport != nullptr)
        jsonReport->WriteFrozen(job.Record(job.LiveStatistics(), true), event, job.realtimeOffset);
}

void Application::TellClockStep(Job& job, double atUnix, double sizeMs) {
    FILE* errors = StandardError();
    std::fprintf(errors, "vidsonde: %s: camera clock stepped %+.3f s\n", job.DisplayUrl().c_str(), sizeMs / 1000);
    std::fflush(errors);
    if (jsonReport != nullptr) jsonReport->WriteClockStep(job.Record(job.LiveStatistics(), true), atUnix, sizeMs);
}

std::vector<StreamSnapshot> Application::Snapshots(const timespec& now) {
    std::vector<StreamSnapshot> snapshots;
    // A copy is sorted, so the order of activeJobs itself stays as it is. The caller holds the
    // lock, which keeps the jobs alive while they are read.
    std::vector<Job*> jobs = activeJobs;
    std::sort(jobs.begin(), jobs.end(), [](const Job* a, const Job* b) { return a->index < b->index; });
    snapshots.reserve(jobs.size());
    for (const Job* job : jobs)
        if (job->watch && !job->probe && !job->retiring)
            snapshots.push_back(MakeSnapshot(*job, job->LiveStatistics(), now));
    return snapshots;
}

// One tick: poll the watches, tell their events, finish probes, take the snapshots, and publish
// them once the lock is released.
int Application::OnMonitorTimer(void*) {
    const timespec now = MonotonicNow();
    std::vector<StreamSnapshot> snapshots;
    SnapshotBoard* board = monitorSettings ? monitorSettings->board : nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (Job* job : activeJobs) {
            if (!job->watch) continue;
            const StreamStatistics counts = job->LiveStatistics();
            // Poll must come before TellEvents, so that an outage found in this tick is also told
            // in this tick.
            job->watch->Poll(now, counts.packets, job->monitor.FrameCount(), job->SourceLeft());
            TellEvents(*job);
        }
        // After the loop, so that a probe that ends now has this tick's Poll in its figures, and
        // before the test for a board, so that probes also end when nothing is published.
        FinishProbes(now);
        if (board == nullptr) return 0;
        snapshots = Snapshots(now);
        // The longest frame interval runs from one scrape to the next.
        const uint64_t scrapes = board->Scrapes();
        // The snapshots above were taken before this reset, so they still hold the longest
        // interval of the period that ends here. If the count went from 4 to 5 since the last
        // tick, the reset happens once, and not again until it reaches 6.
        if (scrapes != seenScrapes) {
            seenScrapes = scrapes;
            for (Job* job : activeJobs)
                if (job->watch) job->watch->ResetFrameInterval();
        }
    }
    ProcessSnapshot process;
    // The count must be read before the vector is moved into Publish below.
    process.streams = snapshots.size();
    process.outputLinesDropped = DroppedOutputLines();
    process.version = BuildVersion();
    process.revision = BuildRevision();
    board->Publish(std::move(snapshots), std::move(process));
    return 0;
}

void Application::RetireJob(Job& job) {
    // Set before the input is looked at. When two jobs on one input are retired in turn, the first
    // finds the second still reading and leaves the input alone; the second finds only a retiring
    // one and retires the input.
    job.retiring = true;
    // The input goes with its last job; one that other jobs still read stays theirs to share.
    const bool shared = std::any_of(activeJobs.begin(), activeJobs.end(), [&job](const Job* other) {
        return other != &job && other->filter == job.filter && !other->retiring;
    });
    if (!shared && job.filter != nullptr) job.driver->RetireSharedInput(job.filter);
    if (job.queue) job.Stop();
}

std::future<std::optional<StreamSnapshot>> Application::StartProbe(const JobRequest& request, int seconds) {
    auto probe = std::make_unique<Probe>();
    probe->request = request;
    probe->seconds = seconds;
    // Taken before the post, because the network thread may own the probe, and even destroy it, as
    // soon as it is posted.
    auto result = probe->result.get_future();
    // The network thread takes it over; a post that fails leaves it here, and the future
    // reports a broken promise at once.
    if (thread->PostToSelf(ProxyKind::InvokeCallback, &probeCallback, probe.get())) (void)probe.release();
    return result;
}

int Application::OnProbeRequest(void* arg) {
    // Takes back the ownership that StartProbe released. Each early return below destroys the
    // probe with its promise unset, which the waiting side sees as a broken promise.
    std::unique_ptr<Probe> probe(static_cast<Probe*>(arg));
    if (!monitorSettings) return 0;
    JobRequest request = probe->request;
    request.index = nextJobIndex++;
    // Called without the lock, as in ApplyTargets; the lock is taken further down, just for the
    // flag and the list.
    const std::vector<Job*> made = AddJobs({request});
    if (made.empty() || made.front()->filter == nullptr) return 0;
    probe->job = made.front();
    // The time runs from here, not from the request. The cast comes before the multiplication
    // because 3000 s is 3000000000 microseconds, more than an int holds.
    probe->due = AddMicroseconds(MonotonicNow(), static_cast<uint64_t>(probe->seconds) * 1000000);
    std::lock_guard<std::mutex> guard(lock);
    probe->job->probe = true;
    probes.push_back(std::move(probe));
    return 0;
}

void Application::FinishProbes(const timespec& now) {
    // The iterator moves by hand, since erase already returns the next probe.
    for (auto it = probes.begin(); it != probes.end();) {
        Probe& probe = **it;
        if (!NotLater(probe.due, now)) {
            ++it;
            continue;
        }
        // The figures are taken before the job is told to stop. The value lives on in the state
        // shared with the future, so erasing the probe afterwards takes nothing from the reader.
        probe.result.set_value(MakeSnapshot(*probe.job, probe.job->LiveStatistics(), now));
        RetireJob(*probe.job);
        it = probes.erase(it);
    }
}
