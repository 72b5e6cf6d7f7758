#include "app/TargetsWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Written in place, written into a new file and moved over, created, deleted, moved away.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;
// The directory itself deleted or moved: the watch ends.
constexpr uint32_t kDirectoryEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// Changed() reads at most this many buffers of events; any left keep the descriptor readable.
constexpr int kMaxReads = 64;
constexpr size_t kEventBuffer = 4096;

}  // namespace

std::variant<std::unique_ptr<TargetsWatcher>, std::string> TargetsWatcher::Open(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return path + ": names a directory, not a file";

    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return path + ": cannot watch: " + std::strerror(errno);
    if (inotify_add_watch(fd, directory.c_str(), kFileEvents | kDirectoryEvents | IN_ONLYDIR) < 0) {
        const int error = errno;
        close(fd);
        return path + ": cannot watch its directory " + directory + ": " + std::strerror(error);
    }
    return std::unique_ptr<TargetsWatcher>(new TargetsWatcher(fd, std::move(name)));
}

TargetsWatcher::~TargetsWatcher() { close(fd); }

bool TargetsWatcher::Changed() {
    bool changed = false;
    alignas(inotify_event) char buffer[kEventBuffer];
    for (int reads = 0; reads < kMaxReads; ++reads) {
        const ssize_t size = read(fd, buffer, sizeof buffer);
        if (size < 0 && errno == EINTR) continue;
        // EAGAIN: drained. Any other error leaves nothing to read either.
        if (size <= 0) break;
        for (size_t at = 0; at + sizeof(inotify_event) <= size_t(size);) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | kDirectoryEvents)) changed = true;
            // A named event's name ends with a NUL within its length.
            if (event->len > 0 && std::strcmp(event->name, name.c_str()) == 0) changed = true;
            at += sizeof(inotify_event) + event->len;
        }
    }
    return changed;
}
