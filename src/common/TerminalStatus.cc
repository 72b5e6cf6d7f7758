#include "common/TerminalStatus.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Set once by the main thread before other threads run.
TerminalStatus* current = nullptr;

// A terminal write may be cut short by a signal or a full buffer; the rest follows.
void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

TerminalStatus::TerminalStatus(int fd, int sharedFd) : fd(fd), sharedFd(sharedFd) {}

void TerminalStatus::Draw(std::string_view text) {
    std::unique_lock<std::recursive_mutex> guard(lock, std::try_to_lock);
    if (!guard.owns_lock() || ended) return;
    std::string line = "\r";
    line += text;
    // Blanks over what is left of a longer line.
    const size_t width = std::max(shownWidth, text.size());
    line.append(width - text.size(), ' ');
    WriteAll(fd, line);
    shownWidth = width;
}

void TerminalStatus::End() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    Wipe();
    ended = true;
}

void TerminalStatus::Wipe() {
    if (shownWidth == 0) return;
    std::string blank = "\r";
    blank.append(shownWidth, ' ');
    blank += '\r';
    WriteAll(fd, blank);
    shownWidth = 0;
}

void UseTerminalStatus(TerminalStatus* status) { current = status; }

StatusPause::StatusPause(int target) {
    TerminalStatus* status = current;
    if (status == nullptr || !status->Covers(target)) return;
    hold = std::unique_lock<std::recursive_mutex>(status->lock);
    status->Wipe();
}
