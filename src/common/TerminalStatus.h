#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

/// The one-line status at the foot of a terminal, drawn over itself with a carriage return and
/// wiped before any other text reaches that terminal, so that it never mixes into a line.
class TerminalStatus {
public:
    /// `fd` is the terminal the line is drawn on; `sharedFd` another descriptor writing to the
    /// same screen (standard output when it is a terminal too), or -1.
    TerminalStatus(int fd, int sharedFd);
    TerminalStatus(const TerminalStatus&) = delete;
    TerminalStatus& operator=(const TerminalStatus&) = delete;

    /// Draws `text` in place of the shown line. Skipped, never waited for, while other text is
    /// being written: the next refresh comes soon enough.
    void Draw(std::string_view text);
    /// Wipes the line for good: later Draws do nothing.
    void End();

private:
    friend class StatusPause;
    /// Writes blanks over the shown line and returns to its start. Under the lock.
    void Wipe();
    bool Covers(int target) const { return target >= 0 && (target == fd || target == sharedFd); }

    const int fd;
    const int sharedFd;
    // Recursive: a writer holding the line off may fail and tell so on standard error.
    std::recursive_mutex lock;
    size_t shownWidth = 0;  // guarded by lock
    bool ended = false;     // guarded by lock
};

/// Makes `status` the line that writes to its terminal hold off; null for none. Main thread,
/// before other threads write.
void UseTerminalStatus(TerminalStatus* status);

/// While alive, the status line is off the screen that `fd` writes to (when it writes to one),
/// so that text written to `fd` starts at the left margin of a clean line.
class StatusPause {
public:
    explicit StatusPause(int fd);
    StatusPause(const StatusPause&) = delete;
    StatusPause& operator=(const StatusPause&) = delete;

private:
    std::unique_lock<std::recursive_mutex> hold;
};
