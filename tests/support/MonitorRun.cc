/*
 * Starts vidsonde on a free local port and drives it from a test. The constructor returns once the
 * ready line appears in the output, or with serving still false; after that Get and WaitForScrape
 * read it over HTTP. Wait and Stop set stopped, which tells the destructor whether a SIGTERM is
 * still owed.
 */
#include "support/MonitorRun.h"

#include <unistd.h>

#include <csignal>
#include <thread>

#include "support/LocalPort.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPortAttempts = 3;
constexpr auto kScrapePause = 250ms;

}  // namespace

MonitorRun::MonitorRun(const std::vector<std::string>& args) {
    // An attempt that passes its deadline without a ready line also goes round again, so the
    // constructor can take about 3 x 20 s before it gives up.
    for (int attempt = 0; attempt < kPortAttempts && !serving; ++attempt) {
        port = UnusedLocalPort();
        std::vector<std::string> argv{VIDSONDE_BINARY, "--listen", "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        process = std::make_unique<ChildProcess>(argv);
        const std::string ready = "vidsonde: serving " + Url("/metrics") + "\n";
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (!serving && std::chrono::steady_clock::now() < deadline) {
            // Waiting in slices of 100 ms lets the loop notice an early exit long before the start
            // timeout.
            serving = process->WaitForOutput(ready, 100ms);
            // Only a port taken is worth another attempt; any other refusal is the test's finding.
            if (!serving && process->Wait(0ms) >= 0) {
                if (process->Output().find("cannot listen") == std::string::npos) return;
                break;
            }
        }
    }
}

MonitorRun::~MonitorRun() {
    if (!stopped && process) Stop();
}

std::string MonitorRun::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

FetchResult MonitorRun::Get(const std::string& path) const { return Fetch(Url(path)); }

bool MonitorRun::WaitForScrape(const std::function<bool(const MetricsScrape&)>& done, std::chrono::milliseconds timeout,
                               MetricsScrape& last) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked after the scrape, so even a zero timeout reads once. Without a 200
    // answer `last` keeps what the caller put in it.
    for (;;) {
        // Read on every round, so that a chatty run never blocks on a full pipe.
        process->Output();
        const FetchResult answer = Get("/metrics");
        if (answer.code == CURLE_OK && answer.status == 200) {
            last = MetricsScrape::Parse(answer.body);
            if (done(last)) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kScrapePause);
    }
}

int MonitorRun::Wait(std::chrono::milliseconds timeout) {
    const int status = process->Wait(timeout);
    // Set only once the exit status is in; after a -1 the destructor still stops the process.
    if (status >= 0) stopped = true;
    return status;
}

int MonitorRun::Stop() {
    stopped = true;
    process->Signal(SIGTERM);
    return process->Wait(kStopTimeout);
}
