#include "common/OutputLines.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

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

}  // namespace

void FlushLines(FILE* out) {
    if (out == nullptr) return;
    const bool failed = std::fflush(out) != 0 || std::ferror(out) != 0;
    if (!failed) return;
    const int error = errno;
    std::clearerr(out);
    std::lock_guard<std::mutex> guard(lock);
    Named& named = Outputs()[out];
    if (named.told) return;
    named.told = true;
    FILE* errors = errorStream != nullptr ? errorStream : stderr;
    std::fprintf(errors, "vidsonde: cannot write to %s: %s\n", named.name.empty() ? "an output file" : named.name.c_str(),
                 std::strerror(error));
    std::fflush(errors);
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
