#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HttpFetch.h"
#include "support/MetricsScrape.h"

/// vidsonde in its long-running mode, serving on a free port of 127.0.0.1, for tests that read
/// its HTTP side while the run goes on. Its standard output and error are read together. Ended
/// with SIGTERM when the object goes, if the test did not end it.
class MonitorRun {
public:
    static constexpr std::chrono::seconds kStartTimeout{20};
    static constexpr std::chrono::seconds kStopTimeout{15};

    /// Runs `vidsonde --listen 127.0.0.1:PORT ARGS...`; a port taken in the meantime by another
    /// program is tried again with a fresh one.
    explicit MonitorRun(const std::vector<std::string>& args);
    ~MonitorRun();
    MonitorRun(const MonitorRun&) = delete;
    MonitorRun& operator=(const MonitorRun&) = delete;

    /// Whether it serves; when not, Output() tells why.
    bool Serving() const { return serving; }
    /// http://127.0.0.1:PORT followed by `path`.
    std::string Url(const std::string& path) const;
    FetchResult Get(const std::string& path) const;
    /// Reads /metrics about four times a second until `done` holds for a scrape or `timeout` has
    /// passed; the last scrape read is left in `last`.
    bool WaitForScrape(const std::function<bool(const MetricsScrape&)>& done, std::chrono::milliseconds timeout,
                       MetricsScrape& last);

    void Signal(int signal) { process->Signal(signal); }
    pid_t Pid() const { return process->Pid(); }
    /// Everything it wrote so far (standard output and error).
    const std::string& Output() { return process->Output(); }
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        return process->WaitForOutput(text, timeout);
    }
    /// Waits for it to end by itself: its exit status, or -1 when it still runs after `timeout`.
    int Wait(std::chrono::milliseconds timeout);
    /// SIGTERM, then its exit status; -1 when it is still running after kStopTimeout.
    int Stop();

private:
    std::unique_ptr<ChildProcess> process;
    int port = 0;
    bool serving = false;
    bool stopped = false;
};
