#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Polls `predicate` every few milliseconds until it holds or `timeout` has passed; returns
/// whether it held.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

/// Runs the local test camera (tools/testcam) for the life of the object: starts it on free
/// ports unless told otherwise, waits for its ready line, counts the RTSP sessions and MJPEG
/// streams it reports, and stops it with SIGTERM (SIGKILL if it lingers). Every wait is bounded.
/// The camera also gets SIGTERM when the thread that created the object ends.
class TestCam {
public:
    struct Options {
        std::vector<std::string> args;  ///< extra command-line arguments, e.g. {"--no-auth"}
        int rtspPort = 0;               ///< 0: the camera picks a free port
        int httpPort = 0;
        std::string bind = "127.0.0.1";   ///< listening address, also used in the URLs below
        std::vector<std::string> prefix;  ///< command put in front, e.g. {"ip", "netns", "exec", "ns"}
    };

    static constexpr std::chrono::seconds kReadyTimeout{15};
    static constexpr std::chrono::seconds kStopTimeout{5};
    static constexpr const char* kUser = "root";
    static constexpr const char* kPassword = "kelp";

    /// Throws std::runtime_error, with the camera's output, when it is not ready in time.
    explicit TestCam(std::vector<std::string> args = {});
    explicit TestCam(Options options);
    ~TestCam();
    /// Starts a camera per entry all at once, then waits for each: a row of cameras is ready in
    /// about the time one takes. Throws as the constructor does; those started are stopped.
    static std::vector<std::unique_ptr<TestCam>> StartAll(const std::vector<Options>& options);
    TestCam(const TestCam&) = delete;
    TestCam& operator=(const TestCam&) = delete;

    int rtspPort() const { return rtspPort_; }
    int httpPort() const { return httpPort_; }
    pid_t pid() const { return pid_; }

    /// rtsp://BIND:PORT/tarn-media/media.amp?QUERY (no "?" when the query is empty).
    std::string RtspUrl(const std::string& query = "videocodec=h264") const;
    /// http://BIND:PORT/tarn-cgi/mjpg/video.cgi?QUERY (no "?" when the query is empty).
    std::string MjpegUrl(const std::string& query = "") const;

    int SessionsStarted() const;
    int SessionsEnded() const;
    /// Waits until at least `started` sessions have started and `ended` have ended.
    bool WaitForSessions(int started, int ended, std::chrono::milliseconds timeout) const;
    /// Every line the camera printed so far (stdout and stderr), for failure messages.
    std::string Output() const;
    /// The lines printed so far that begin with `prefix`, e.g. "testcam: rr ".
    std::vector<std::string> Lines(const std::string& prefix) const;
    /// Waits until a line beginning with `prefix` has been printed.
    bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const;

    /// Sends `signal` (SIGTERM by default), waits up to kStopTimeout, then SIGKILL. Returns
    /// the wait status, or -1 if the camera was not running. Safe to call twice.
    int Stop(int signal = SIGTERM);

private:
    struct NotWaiting {};
    TestCam(Options options, NotWaiting);
    void Start(const Options& options);
    /// Throws, after stopping the camera, when it is not ready by `deadline`.
    void WaitReady(std::chrono::steady_clock::time_point deadline);
    void ReadOutput(int fd);
    void HandleLine(const std::string& line);

    Options options_;
    pid_t pid_ = -1;
    int rtspPort_ = 0;
    int httpPort_ = 0;
    std::thread reader_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ready_ = false;
    bool outputClosed_ = false;
    std::atomic<bool> stopReading_{false};
    int sessionsStarted_ = 0;
    int sessionsEnded_ = 0;
};
