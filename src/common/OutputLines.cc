#include "common/OutputLines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>

#include "common/LineWriter.h"
#include "common/TerminalStatus.h"

namespace {

struct Named {
    std::string name;
    bool told = false;
};

// Streams are written on the network thread and, for the report, on the main thread.
std::mutex lock;
std::map<FILE*, Named>& Outputs() {
    static std::map<FILE*, Named> outputs;
    return outputs;
}
FILE* errorStream = nullptr;
// Set once by the main thread before any other thread runs.
LineWriter* lineWriter = nullptr;
FILE* standardOutput = nullptr;
FILE* standardError = nullptr;

// Writes to a file that was removed still succeed, into an inode nobody can reach any more.
bool Removed(FILE* out) {
    struct stat status {};
    return fstat(fileno(out), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 0;
}

}  // namespace

void FlushLines(FILE* out) {
    if (out == nullptr) return;
    const bool failed = std::fflush(out) != 0 || std::ferror(out) != 0;
    int error = errno;
    const char* reason = nullptr;
    if (failed) {
        std::clearerr(out);
        reason = std::strerror(error);
    } else if (Removed(out)) {
        reason = "the file was removed";
    } else {
        return;
    }
    std::string name;
    FILE* errors = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        Named& named = Outputs()[out];
        if (named.told) return;
        named.told = true;
        name = named.name.empty() ? "an output file" : named.name;
        errors = errorStream != nullptr ? errorStream : stderr;
    }
    {
        // Taken without the lock above: the line writer holds the status line off while it
        // writes, and its writes may come here.
        const StatusPause pause(fileno(errors));
        std::fprintf(errors, "vidsonde: cannot write to %s: %s\n", name.c_str(), reason);
        std::fflush(errors);
    }
    // The network thread blocks SIGPIPE, so the one its write raised stays pending there;
    // sent to the process it reaches the main thread, which ends the run as for a reader gone.
    if (failed && error == EPIPE) kill(getpid(), SIGPIPE);
}

void NameOutput(FILE* out, const std::string& name) {
    std::lock_guard<std::mutex> guard(lock);
    Outputs()[out] = Named{name, false};
}

void ForgetOutput(FILE* out) {
    std::lock_guard<std::mutex> guard(lock);
    Outputs().erase(out);
}

void SetOutputErrorStream(FILE* errors) {
    std::lock_guard<std::mutex> guard(lock);
    errorStream = errors;
}

uint64_t DroppedOutputLines() { return lineWriter != nullptr ? lineWriter->DroppedLines() : 0; }

void UseLineWriter(LineWriter* writer) {
    lineWriter = writer;
    standardOutput = writer != nullptr ? writer->Open(stdout, "standard output", false) : nullptr;
    standardError = writer != nullptr ? writer->Open(stderr, "standard error", false) : nullptr;
}

FILE* QueueOutput(FILE* target, const std::string& name, bool closeTarget) {
    if (lineWriter == nullptr) return target;
    FILE* queued = lineWriter->Open(target, name, closeTarget);
    return queued != nullptr ? queued : target;
}

FILE* StandardOutput() { return standardOutput != nullptr ? standardOutput : stdout; }

FILE* StandardError() { return standardError != nullptr ? standardError : stderr; }
