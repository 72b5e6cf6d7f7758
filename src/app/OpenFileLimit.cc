/*
 * Estimates how many descriptors the requested jobs will hold open and raises the process's soft
 * limit to that number before the run starts. The estimate feeds the second function, whose
 * message means the run does not fit.
 */
#include "app/OpenFileLimit.h"

#include <sys/resource.h>

#include "session/Session.h"

namespace {

// Standard streams, the proxy's wake-up, libcurl's own, syslog and some room.
constexpr uint64_t kOwnDescriptors = 32;

}  // namespace

uint64_t DescriptorsNeeded(const std::vector<JobRequest>& requests) {
    uint64_t needed = kOwnDescriptors;
    for (const JobRequest& request : requests) {
        const auto transport = static_cast<StreamTransport>(request.options.stream.transport);
        const bool http = transport == StreamTransport::HttpMultipart || transport == StreamTransport::HttpCommands;
        // The connection, and for RTSP libcurl's closed copy of it until libcurl lets it go.
        needed += http ? 1 : 2;
        // An RTSP job over UDP that writes a file counts 2 + 2 + 1 = 5, so ten of them need 32 +
        // 50 = 82.
        if (transport == StreamTransport::UdpUnicast || transport == StreamTransport::UdpMulticast) needed += 2;
        if (request.options.fileName != "-") needed += 1;
    }
    return needed;
}

std::optional<std::string> RaiseOpenFileLimit(uint64_t needed, size_t jobs) {
    rlimit limit{};
    // A limit that cannot be read does not stop the run.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed) return std::nullopt;
    if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    // Capped at the hard limit: with 5000 needed and a hard limit of 4096, setrlimit may succeed
    // at 4096, but the message is still returned because `wanted` falls short.
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed ? rlim_t(needed) : limit.rlim_max;
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0 && wanted >= needed) return std::nullopt;
    const unsigned long long allowed = limit.rlim_max == RLIM_INFINITY ? limit.rlim_cur : limit.rlim_max;
    return std::to_string(jobs) + " streams need about " + std::to_string(needed) +
           " open files, but this process may open at most " + std::to_string(allowed) +
           " (ulimit -n); give fewer hosts or raise the limit";
}
