#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "monitor/StreamSnapshot.h"

/// Where the network thread leaves its latest figures and the HTTP threads read them. A
/// publication is never changed once made: a reader keeps the one it got for as long as it
/// needs it, and the only lock is held for the swap of a pointer.
class SnapshotBoard {
public:
    /// One publication: every stream and the process, as of `at`.
    struct Published {
        std::vector<StreamSnapshot> streams;
        ProcessSnapshot process;
        std::chrono::steady_clock::time_point at{};  // zero before the first publication
    };

    SnapshotBoard();

    void Publish(std::vector<StreamSnapshot> streams, ProcessSnapshot process,
                 std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    /// The latest publication; before the first one, an empty one. Never null.
    std::shared_ptr<const Published> Read() const;

    /// Whether the monitor is running, for the health check.
    void SetRunning(bool running) { this->running.store(running, std::memory_order_relaxed); }
    bool Running() const { return running.load(std::memory_order_relaxed); }
    /// Whether the network thread still publishes: running, and a publication within the
    /// last few seconds once there has been one. A loop that hangs stops publishing.
    bool Healthy(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

    /// Counts the scrapes, so that figures kept "since the last scrape" know when one came.
    void NoteScrape() const { scrapes.fetch_add(1, std::memory_order_relaxed); }
    uint64_t Scrapes() const { return scrapes.load(std::memory_order_relaxed); }

private:
    mutable std::mutex lock;
    std::shared_ptr<const Published> latest;  // guarded by lock
    std::atomic<bool> running{false};
    mutable std::atomic<uint64_t> scrapes{0};
};
