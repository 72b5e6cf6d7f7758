// Turning command-line requests into jobs, and jobs into running pipelines.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "analysis/AnalyserHeaders.h"
#include "analysis/AnalyserKind.h"
#include "analysis/FrameMonitor.h"
#include "app/Application.h"
#include "app/Job.h"
#include "app/OutputNames.h"
#include "camera/CameraDriver.h"
#include "camera/CameraDriverManager.h"
#include "camera/StreamSpecification.h"
#include "common/OutputLines.h"
#include "common/TextHelpers.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/ThreadProxy.h"
#include "media/ControlCode.h"
#include "media/InputFilter.h"
#include "media/MediaQueue.h"
#include "rtp/RtpParser.h"
#include "session/HttpJpegParser.h"
#include "session/MultipartSession.h"
#include "session/RtspRtpSession.h"

namespace {

constexpr uint32_t kJobQueueCapacity = 5;

// A new session and its input filter for `url` on the camera of `job`.
std::unique_ptr<InputFilter> MakeInput(Job& job, const std::string& url, NetworkThread* thread) {
    CameraDriver& driver = *job.driver;
    const auto transport = static_cast<StreamTransport>(job.spec->transport);
    if (transport == StreamTransport::HttpMultipart) {
        auto* session =
            new MultipartSession(MakeDeviceUrl(driver.Host(), url), driver.User(), driver.Password(), thread);
        session->SetTransport(StreamTransport::HttpMultipart);
        session->SetUpHandle();
        auto filter = std::make_unique<InputFilter>(session);
        auto parser = std::make_unique<HttpJpegParser>();
        parser->sink = filter.get();
        parser->Attach(session);
        filter->AddParser(std::move(parser));
        return filter;
    }
    auto* session = new RtspRtpSession(url, driver.User(), driver.Password(), thread, job.spec->mediaName);
    if (job.spec->transport != 0) session->SetTransport(transport);
    session->SetReorderWindowMs(job.options.reorderWindowMs);
    if (driver.rtspPort != CameraDriver::kDefaultRtspPort) session->SetPort(static_cast<uint32_t>(driver.rtspPort));
    return std::make_unique<InputFilter>(session);
}

}  // namespace

std::vector<Job*> Application::CreateJobs(const std::vector<JobRequest>& requests) {
    std::vector<Job*> created;
    for (const JobRequest& request : requests) {
        const std::string host = FormatAddress(request.address);
        CameraDriver* driver = manager->FindDriver(host);
        if (driver == nullptr) {
            auto made = std::make_unique<CameraDriver>(host, request.options.user, request.options.password, thread);
            thread->Proxy()->Register(made.get());
            driver = manager->AddDriver(std::move(made));
        }
        auto* job = new Job(host, driver, request.options, MakeStreamSpecification(request.options), &lock);
        job->index = request.index;
        nextJobIndex = std::max(nextJobIndex, request.index + 1);
        if (monitorSettings)
            job->watch = std::make_unique<StreamWatch>(monitorSettings->downAfterSeconds,
                                                       static_cast<uint64_t>(monitorSettings->retryMaxSeconds * 1e6),
                                                       job->startTime);
        activeJobs.push_back(job);
        created.push_back(job);
    }
    return created;
}

std::optional<std::string> Application::SetUpJobs() {
    errorCounts.assign(activeJobs.size(), 0);
    // The port each job's session will use, known before the URLs are shown: a -x holds for
    // the camera from its job on, as in the set-up below.
    std::map<const CameraDriver*, int32_t> ports;
    for (Job* job : activeJobs) {
        auto [entry, added] = ports.emplace(job->driver, job->driver->rtspPort);
        if (job->options.rtspPort != -1) entry->second = job->options.rtspPort;
        job->rtspPort = entry->second;
    }
    for (Job* job : activeJobs) std::fprintf(console, "URL: %s\n", job->DisplayUrl().c_str());

    // Output files first: a file that cannot be opened ends the run before any camera is asked.
    // A file of a job's own names its camera, as the terminal does.
    for (Job* job : activeJobs) {
        std::string error;
        if (!job->OpenOutput(error)) return error;
        if (job->Output() != console) {
            std::fprintf(job->Output(), "URL: %s\n", job->DisplayUrl().c_str());
            FlushLines(job->Output());
        }
    }
    for (Job* job : activeJobs) WireJob(*job);
    std::fflush(console);
    for (Job* job : activeJobs) job->filter->errorHandler = &errorPolicy;
    return std::nullopt;
}

std::vector<Job*> Application::AddJobs(const std::vector<JobRequest>& requests) {
    std::vector<Job*> added;
    {
        std::lock_guard<std::mutex> guard(lock);
        added = CreateJobs(requests);
        errorCounts.resize(activeJobs.size(), 0);
    }
    for (Job* job : added) {
        const int32_t cameraPort = job->driver->rtspPort;
        job->rtspPort = job->options.rtspPort != -1 ? job->options.rtspPort : cameraPort;
        std::fprintf(console, "URL: %s\n", job->DisplayUrl().c_str());
        std::string error;
        if (!job->OpenOutput(error)) {
            // The run goes on for the other streams; this one is told and left without output.
            std::fprintf(console, "vidsonde: %s\n", error.c_str());
            continue;
        }
        WireJob(*job);
        job->filter->errorHandler = &errorPolicy;
    }
    std::fflush(console);
    return added;
}

void Application::WireJob(Job& job) {
    CameraDriver& driver = *job.driver;
    if (job.options.rtspPort != -1) driver.rtspPort = job.options.rtspPort;
    const std::string url = job.spec->MakeUrl(driver.Host());

    // Inputs of targets taken out go for good once their last job has.
    driver.DropRetiredInputs([this](const InputFilter* input) {
        return std::any_of(activeJobs.begin(), activeJobs.end(),
                           [input](const Job* job) { return job->filter == input; });
    });
    InputFilter* filter;
    if (CameraDriver::SharedInput* shared = driver.FindSharedInput(url)) {
        filter = shared->filter.get();
    } else {
        std::unique_ptr<InputFilter> created = MakeInput(job, url, thread);
        std::unique_ptr<MediaQueue> notifications = created->CreateOutputQueue(0);
        notifications->downstreamListeners.push_back(driver.InputEventHandler());
        filter = driver.AddSharedInput(std::move(created), url, std::move(notifications)).filter.get();
    }

    job.filter = filter;
    job.queue = filter->CreateOutputQueue(kJobQueueCapacity);
    job.queue->readyCallbacks.push_back(&job.frameCallback);
    job.queue->downstreamListeners.push_back(&jobQueueCallback);
    job.queue->acceptEmpty = true;
    job.onFrozen = [this](Job& frozenJob, const FrozenPicture::Event& event) { TellFrozen(frozenJob, event); };
    job.onClockStep = [this](Job& steppedJob, double atUnix, double sizeMs) {
        TellClockStep(steppedJob, atUnix, sizeMs);
    };

    // The legend and the analyser headers come once on every stream, before its first lines:
    // a job with a file of its own gets them there, jobs on the terminal share one set.
    FILE* out = job.Output();
    if (job.options.frameMonitor && legends.insert(out).second) rtp_debug::FrameMonitor::PrintLegend(out);
    const std::string tag = job.options.tag ? LineTag(job.index, job.host) : std::string();
    job.monitor.SetTag(tag);
    for (const rtp_debug::AnalyserKind* kind : job.options.analysers)
        filter->AddParser(kind->create(out, headers[out], tag));
    PostResultToCallbacks(job.queue.get(), job.queue->upstreamListeners, static_cast<int>(ControlCode::Start));
}
