#pragma once

#include <memory>
#include <string>
#include <variant>

/// Tells when the targets file was written, replaced or deleted. Editors and `mv` put a new file
/// in place of the old one, so the watch is on the file's directory, for events on its name.
/// The descriptor is non-blocking: the network thread watches it for readability and calls
/// Changed() when it is.
class TargetsWatcher {
public:
    /// A watcher for `path`, or a message naming it and why it cannot be watched.
    static std::variant<std::unique_ptr<TargetsWatcher>, std::string> Open(const std::string& path);

    TargetsWatcher(const TargetsWatcher&) = delete;
    TargetsWatcher& operator=(const TargetsWatcher&) = delete;
    ~TargetsWatcher();

    int Fd() const { return fd; }

    /// Reads every event that has arrived; true when one was about the file, or when events
    /// were lost or the directory itself went (after which no more come: open a new watcher).
    bool Changed();

private:
    TargetsWatcher(int fd, std::string name) : fd(fd), name(std::move(name)) {}

    int fd;
    std::string name;  // the file's name in its directory
};
