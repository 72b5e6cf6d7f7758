/*
 * Runs a camera as a child process with stdout and stderr on one pipe, and turns the lines it
 * prints into state a test can wait on. A reader thread cuts the pipe's bytes into lines; under
 * one mutex each line updates the ports, the ready flag or the session counts, and a condition
 * variable wakes the waiting methods. Construction forks, then waits for the ready line, so the
 * URLs carry the reported ports once a public constructor returns. Stopping reaps the process
 * first, then lets the reader drain the pipe and joins it.
 */
#include "support/TestCam.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr std::chrono::milliseconds kPollInterval{5};
// Bounds how long the reader can sleep before it looks at `stopReading_` again.
constexpr int kReaderPollMs = 100;
// Enough for any test; a camera that prints more only stops being quoted.
constexpr size_t kMaxKeptLines = 10000;
constexpr const char* kReadyFormat = "testcam: ready rtsp=%d http=%d";
constexpr const char* kStartedPrefix = "testcam: session started ";
constexpr const char* kEndedPrefix = "testcam: session ended ";

std::string WithQuery(std::string url, const std::string& query) {
    if (!query.empty()) url += "?" + query;
    return url;
}

}  // namespace

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        // One last check after the deadline, as the predicate may have come true while this thread
        // slept.
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

TestCam::TestCam(std::vector<std::string> args)
    : TestCam([&] {
          Options options;
          options.args = std::move(args);
          return options;
      }()) {}

// The delegated constructor has finished by the time the body runs, so if WaitReady throws, the
// destructor still runs; its second Stop then finds `pid_` at -1 and returns.
TestCam::TestCam(Options options) : TestCam(std::move(options), NotWaiting{}) {
    WaitReady(std::chrono::steady_clock::now() + kReadyTimeout);
}

TestCam::TestCam(Options options, NotWaiting) : options_(std::move(options)) { Start(options_); }

std::vector<std::unique_ptr<TestCam>> TestCam::StartAll(const std::vector<Options>& options) {
    std::vector<std::unique_ptr<TestCam>> cameras;
    // Plain `new` because the constructor is private, out of reach of make_unique.
    for (const Options& one : options) cameras.push_back(std::unique_ptr<TestCam>(new TestCam(one, NotWaiting{})));
    // They share the machine while they start: each gets a second beyond one camera's time.
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout + std::chrono::seconds(options.size());
    // One deadline serves the whole row: four cameras get 15 + 4 = 19 seconds in total, not each.
    // A throw here destroys the vector, which stops the other cameras too.
    for (auto& camera : cameras) camera->WaitReady(deadline);
    return cameras;
}

void TestCam::WaitReady(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return ready_ || outputClosed_; });
    if (ready_) return;
    // Stop and Output take this mutex themselves, and the reader needs it to finish. Stopping
    // before quoting lets the last lines reach the message.
    lock.unlock();
    Stop(SIGKILL);
    throw std::runtime_error("testcam on " + options_.bind + " did not get ready in time; its output:\n" + Output());
}

TestCam::~TestCam() { Stop(); }

void TestCam::Start(const Options& options) {
    std::vector<std::string> command = options.prefix;
    command.push_back(VIDSONDE_SOURCE_DIR "/tools/testcam");
    command.insert(command.end(), {"--port", std::to_string(options.rtspPort), "--http-port",
                                   std::to_string(options.httpPort), "--bind", options.bind});
    command.insert(command.end(), options.args.begin(), options.args.end());
    // Everything the child needs is built before fork: only async-signal-safe calls follow.
    std::vector<char*> argv;
    // The pointers lead into the strings of `command`, which must not change or go away before
    // execvp.
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps this pipe out of other children started meanwhile, whose copy of the
    // write end would hold off end of file. The dup2 copies below don't inherit the flag, so the
    // camera keeps its output.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("testcam: pipe2 failed");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("testcam: fork failed");
    }
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // A test program that dies must not leave a camera running.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would come; a changed parent pid
        // reveals that.
        if (getppid() != parent) _exit(127);
        execvp(argv[0], argv.data());
        static const char message[] = "testcam: exec failed\n";
        // This goes into the pipe as an ordinary line. The exit then closes the pipe, so WaitReady
        // fails at once with this text instead of waiting out its deadline.
        [[maybe_unused]] auto written = write(STDERR_FILENO, message, sizeof message - 1);
        _exit(127);
    }
    // While the parent held its own write end, the reader would never see end of file.
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { ReadOutput(fd); });
}

void TestCam::ReadOutput(int fd) {
    std::string pending;
    char buffer[4096];
    while (!stopReading_) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, kReaderPollMs);
        if (ready < 0 && errno != EINTR) break;
        // A timeout or an interrupted poll only leads back to the check of `stopReading_`.
        if (ready <= 0) continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        // A read may end in mid-line: "a\nb" hands on "a" and keeps "b" until its newline arrives.
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            HandleLine(pending.substr(0, end));
    }
    // The camera may end without a final newline; what is left still counts as a line.
    if (!pending.empty()) HandleLine(pending);
    close(fd);
    std::lock_guard lock(mutex_);
    // Set after the last HandleLine, so whoever sees it can rely on the reader adding no more
    // lines.
    outputClosed_ = true;
    changed_.notify_all();
}

void TestCam::HandleLine(const std::string& line) {
    std::lock_guard lock(mutex_);
    // Past the cap lines are dropped from Output, Lines and WaitForLine, but the ready check and
    // session counts still see them.
    if (lines_.size() < kMaxKeptLines) lines_.push_back(line);
    int rtsp = 0;
    int http = 0;
    // Both numbers must parse: "testcam: ready rtsp=5000 http=5001" gives 2 and sets both ports.
    // They are stored before `ready_`, under the same lock, so a thread woken by it finds them
    // set.
    if (!ready_ && std::sscanf(line.c_str(), kReadyFormat, &rtsp, &http) == 2) {
        rtspPort_ = rtsp;
        httpPort_ = http;
        ready_ = true;
    } else if (line.starts_with(kStartedPrefix)) {
        ++sessionsStarted_;
    } else if (line.starts_with(kEndedPrefix)) {
        ++sessionsEnded_;
    }
    changed_.notify_all();
}

std::string TestCam::RtspUrl(const std::string& query) const {
    return WithQuery("rtsp://" + options_.bind + ":" + std::to_string(rtspPort_) + "/tarn-media/media.amp", query);
}

std::string TestCam::MjpegUrl(const std::string& query) const {
    return WithQuery("http://" + options_.bind + ":" + std::to_string(httpPort_) + "/tarn-cgi/mjpg/video.cgi", query);
}

int TestCam::SessionsStarted() const {
    std::lock_guard lock(mutex_);
    return sessionsStarted_;
}

int TestCam::SessionsEnded() const {
    std::lock_guard lock(mutex_);
    return sessionsEnded_;
}

bool TestCam::WaitForSessions(int started, int ended, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The counts run from the camera's start and never go down, so a test that wants one more
    // session must add to the count it read before.
    return changed_.wait_for(lock, timeout, [&] { return sessionsStarted_ >= started && sessionsEnded_ >= ended; });
}

std::string TestCam::Output() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
}

std::vector<std::string> TestCam::Lines(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
        if (line.starts_with(prefix.c_str())) found.push_back(line);
    }
    return found;
}

bool TestCam::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Each wake-up searches all kept lines, so a line printed before the call satisfies it too.
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.starts_with(prefix.c_str()); });
    });
}

int TestCam::Stop(int signal) {
    if (pid_ <= 0) return -1;
    int status = 0;
    kill(pid_, signal);
    // ECHILD means it is already reaped; anything but "still running" ends the wait.
    const bool exited = WaitFor(
        [&] {
            // WNOHANG keeps each poll short, so WaitFor can enforce the timeout. If the child was
            // already reaped elsewhere, `status` stays 0.
            const pid_t reaped = waitpid(pid_, &status, WNOHANG);
            return reaped == pid_ || (reaped < 0 && errno != EINTR);
        },
        kStopTimeout);
    if (!exited) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // Makes a second call return -1 and keeps it from signalling a pid the system may have reused.
    pid_ = -1;
    // The pipe closes with the camera; the flag bounds the join should anything keep it open.
    std::unique_lock lock(mutex_);
    // Gives the reader up to a second to take in the last output before the flag cuts it off. The
    // lock must be released before the join, because the reader takes it to finish.
    changed_.wait_for(lock, std::chrono::seconds(1), [this] { return outputClosed_; });
    lock.unlock();
    stopReading_ = true;
    if (reader_.joinable()) reader_.join();
    return status;
}
