#include "monitor/SnapshotBoard.h"

#include <utility>

SnapshotBoard::SnapshotBoard() : latest(std::make_shared<const Published>()) {}

void SnapshotBoard::Publish(std::vector<StreamSnapshot> streams, ProcessSnapshot process,
                            std::chrono::steady_clock::time_point at) {
    std::shared_ptr<const Published> next =
        std::make_shared<const Published>(Published{std::move(streams), std::move(process), at});
    {
        std::lock_guard guard(lock);
        latest.swap(next);
    }
    // `next` now holds the previous publication: when no reader holds it any more it is freed
    // here, outside the lock, so that no reader waits for a thousand streams to be freed.
}

std::shared_ptr<const SnapshotBoard::Published> SnapshotBoard::Read() const {
    std::lock_guard guard(lock);
    return latest;
}

bool SnapshotBoard::Healthy(std::chrono::steady_clock::time_point now) const {
    using namespace std::chrono_literals;
    // The loop publishes every second; five missed in a row is a loop that no longer turns.
    constexpr auto kLongestSilence = 5s;
    if (!Running()) return false;
    const auto at = Read()->at;
    return at == std::chrono::steady_clock::time_point{} || now - at < kLongestSilence;
}
