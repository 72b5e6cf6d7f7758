#include "app/Program.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/AllocatorTuning.h"
#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/JsonReport.h"
#include "app/MonitorService.h"
#include "app/OpenFileLimit.h"
#include "app/SignalHandler.h"
#include "camera/CameraDriverManager.h"
#include "common/LineWriter.h"
#include "common/OutputLines.h"
#include "common/SocketHelpers.h"
#include "common/TerminalStatus.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/ThreadProxy.h"

namespace {

constexpr size_t kNetworkThreadStack = 1048576;
// How long the main thread waits for the network thread's shutdown report beyond its 1.5 s
// grace time before it prints the report from what it has.
constexpr int kShutdownWaitSeconds = 8;
// -E beyond this (about 30 years) is as good as endless and would overflow in microseconds.
constexpr uint64_t kLongestRun = 1000000000;

// Exit status when a stream misses a --max-loss, --min-fps or --max-jitter threshold.
constexpr int kMissedThreshold = 3;
// Exit status when the run ended but a job delivered no frame or was given up; a missed
// threshold says more and wins.
constexpr int kJobFailed = 2;

std::atomic<int> running{1};
SignalHandler* signalHandler = nullptr;
LineWriter* lineWriter = nullptr;

int OnNetworkEvent(void* arg, int code) {
    if (code != static_cast<int>(LoopEvent::ShutdownFinished)) return 0;
    running.store(0);
    static_cast<NetworkThread*>(arg)->PostToSelf(ProxyKind::StopLoop);
    return 0;
}

/// The results file: "-" is standard output; a file is made anew. Both are written through
/// the line writer, so that interval lines never hold up the network thread.
FILE* OpenJsonFile(const std::string& name) {
    if (name == "-") return StandardOutput();
    FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) return nullptr;
    NameOutput(file, name);
    return QueueOutput(file, name, false);
}

/// A key press (a line typed and Enter) ends the run only at a terminal: in a script, standard
/// input is a file or a pipe whose lines belong to someone else, and the run ends by -E, -n or a
/// signal.
bool InputPending(bool terminal) {
    if (!terminal) return false;
    int pending = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &pending) != 0) return false;
    return pending != 0;
}

}  // namespace

int RunProgram(int argc, const char* const argv[]) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    (void)TuneAllocator(tunables != nullptr ? tunables : "");
    curl_global_init(CURL_GLOBAL_ALL);
    NameOutput(stdout, "standard output");
    // Lives as long as the process: exit() may still flush a stream that points at it.
    if (lineWriter == nullptr) lineWriter = new LineWriter();
    LineWriter* writer = lineWriter;
    UseLineWriter(writer);
    FILE* console = StandardOutput();
    if (signalHandler == nullptr) signalHandler = new SignalHandler();

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kNetworkThreadStack);

    // Once started, the thread object is never deleted: the process exit releases it, whatever
    // state the loop ended in. Before that it goes with this function.
    ResultCodePlainCallback observer(&OnNetworkEvent);  // outlives the thread object
    std::unique_ptr<pthreadNetworkThread> owner;
    try {
        owner = std::make_unique<pthreadNetworkThread>();
    } catch (const ThreadProxyException&) {
        std::fwrite("Failed to intialize worker-thread\n", 1, 34, stdout);
        return 1;
    }

    pthreadNetworkThread* thread = owner.get();
    int status = 0;
    {
        // Outlives the application, whose interval timer writes into it until the loop ends.
        std::unique_ptr<JsonReport> jsonReport;
        CameraDriverManager manager(thread);
        thread->SetObserver(&observer);
        Application application(thread, &manager, console);

        CommandLineResult commandLine = ParseCommandLine(argc, argv, stdout, stderr);
        if (commandLine.exitStatus) {
            curl_global_cleanup();
            std::fflush(stdout);
            writer->Finish(stderr);
            return *commandLine.exitStatus;
        }
        // Said before any camera is contacted, rather than as connection errors mid-run.
        if (const auto tooMany =
                RaiseOpenFileLimit(DescriptorsNeeded(commandLine.requests), commandLine.requests.size())) {
            std::fprintf(console, "vidsonde: %s\n", tooMany->c_str());
            std::fflush(console);
            writer->Finish(stderr);
            curl_global_cleanup();
            return kRefusedStatus;  // as for any other set-up that cannot be done
        }
        if (!commandLine.jsonFile.empty()) {
            FILE* file = OpenJsonFile(commandLine.jsonFile);
            if (file == nullptr) {
                std::fprintf(stderr, "vidsonde: cannot open JSON file %s: %s\n", commandLine.jsonFile.c_str(),
                             std::strerror(errno));
                curl_global_cleanup();
                return kRefusedStatus;
            }
            jsonReport = std::make_unique<JsonReport>(file, MonotonicNow());
            application.SetJsonReport(jsonReport.get(), commandLine.intervalSeconds);
        }
        if (commandLine.receiveBufferSize != 0) SetReceiveBufferSize(commandLine.receiveBufferSize);
        // The long-running mode keeps going without jobs, so its main loop watches -E too.
        auto runEnd = std::chrono::steady_clock::time_point::max();
        if (commandLine.runTimeSeconds > 0) {
            const uint64_t seconds = std::min<uint64_t>(static_cast<uint64_t>(commandLine.runTimeSeconds), kLongestRun);
            thread->ArmTimer(application.EndTimer(), seconds * 1000000, false, nullptr);
            runEnd = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        }

        // The long-running mode: its port first, so that one in use ends the run before any
        // camera is asked; then the targets file, whose jobs join the command line's.
        std::unique_ptr<MonitorService> monitor;
        if (commandLine.monitor.listen) {
            // SIGHUP reads the targets again instead of ending the run.
            signalHandler->ReloadOnHangUp();
            monitor = std::make_unique<MonitorService>(application, commandLine.monitor);
            application.EnableMonitor(MonitorSettings{commandLine.monitor.downAfterSeconds,
                                                      commandLine.monitor.retryMaxSeconds, &monitor->Board()});
            std::optional<std::string> error = monitor->Listen();
            if (!error && !commandLine.monitor.targetsFile.empty()) {
                const TargetsSource source{commandLine.monitor.targetsFile, commandLine.monitor.targetOptions,
                                           commandLine.shard, commandLine.shardBy};
                error = application.LoadTargets(source, commandLine.requests);
            }
            if (error) {
                std::fprintf(stderr, "vidsonde: %s\n", error->c_str());
                monitor.reset();
                writer->Finish(stderr);
                curl_global_cleanup();
                return kRefusedStatus;
            }
        }

        application.CreateJobs(commandLine.requests);
        if (monitor) application.AdoptTargetJobs();
        if (auto error = application.SetUpJobs()) {
            std::fprintf(console, "vidsonde: %s\n", error->c_str());
            std::fflush(console);
            writer->Finish(stderr);
            std::_Exit(kRefusedStatus);  // nothing has been sent; the half-built pipelines need no tidying
        }
        // The status line only where a person watches; a pipe or a file gets lines alone. It
        // lives as long as the process: the line writer holds it off until its last line.
        TerminalStatus* terminalStatus = nullptr;
        if (isatty(STDERR_FILENO) == 1) {
            terminalStatus = new TerminalStatus(STDERR_FILENO, isatty(STDOUT_FILENO) == 1 ? STDOUT_FILENO : -1);
            UseTerminalStatus(terminalStatus);
            const int64_t runSeconds = std::min<int64_t>(commandLine.runTimeSeconds, kLongestRun);
            application.ShowProgress(terminalStatus, std::max<int64_t>(runSeconds, 0));
        }
        if (thread->Start(&attributes)) {
            (void)owner.release();
            if (monitor) {
                monitor->Board().SetRunning(true);
                std::fprintf(stderr, "vidsonde: serving %s/metrics\n", monitor->Address().c_str());
                std::fflush(stderr);
            }
        } else {
            std::fputs("vidsonde: cannot start the network thread\n", console);
            std::fflush(console);
            writer->Finish(stderr);
            std::_Exit(1);
        }

        const bool terminal = isatty(STDIN_FILENO) == 1;
        // The long-running mode runs until a signal or the end of -E, even when no target is left;
        // at that end its jobs are told to stop by the end timer, and are waited for as here.
        const bool endless = monitor != nullptr;
        do {
            sleep(1);
            if (endless && SignalHandler::reload.exchange(0) != 0)
                thread->PostToSelf(ProxyKind::InvokeCallback, application.ReloadCallback(), nullptr);
        } while (SignalHandler::terminate.load() == 0 &&
                 (application.HasActiveJobs() || (endless && std::chrono::steady_clock::now() < runEnd)) &&
                 !InputPending(terminal));
        // No scrape reads a run that is winding down, and no probe waits on it.
        if (monitor) monitor->Stop();

        // Gone before the closing lines, and not drawn again over them.
        if (terminalStatus != nullptr) terminalStatus->End();
        std::fwrite("Commencing shutdown of all sessions...\n", 1, 39, console);
        std::fflush(console);
        thread->PostToSelf(ProxyKind::InvokeCallback, application.EndCallback(), nullptr);
        thread->PostToSelf(ProxyKind::BeginShutdown);
        // The grace time is 1.5 s; a loop that has not reported well after it is stuck, and
        // the user still gets the report from what is known.
        for (int waited = 0; running.load() != 0 && waited < kShutdownWaitSeconds * 10; ++waited) usleep(100000);
        const bool finished = running.load() == 0;
        application.PrintReport(commandLine.findings, commandLine.thresholds.maxGopSeconds);
        application.WriteResults();
        // Said after everything else, so that a script sees the whole run and then why it failed.
        // Through the same queue as the run's other messages, so that they come after them.
        const size_t missed = application.ReportMissedThresholds(commandLine.thresholds, StandardError());
        const size_t failed = application.ReportFailedJobs(StandardError());
        if (missed > 0) {
            status = kMissedThreshold;
        } else if (failed > 0) {
            status = kJobFailed;
        }
        std::fflush(nullptr);
        if (!finished) {
            writer->Finish(stderr);
            std::_Exit(status);
        }
        thread->Join();
        curl_global_cleanup();
    }
    // After the jobs: their files are closed once their last lines are out.
    writer->Finish(stderr);
    return status;
}
