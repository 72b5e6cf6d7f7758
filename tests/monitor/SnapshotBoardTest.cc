/*
 * Checks the hand-over from a publishing thread to its readers. Publish puts up a complete new
 * publication and Read returns a pointer to the latest one, which stays unchanged for as long as
 * the reader holds it. The running flag is set and read apart from the publications.
 */
#include "monitor/SnapshotBoard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

/// A publication whose every figure is `generation`, so that a torn one shows.
std::vector<StreamSnapshot> Generation(uint64_t generation, size_t streams) {
    std::vector<StreamSnapshot> list(streams);
    for (size_t i = 0; i < streams; ++i) {
        list[i].camera = "cam" + std::to_string(i);
        list[i].packets = generation;
        list[i].frames = generation;
    }
    return list;
}

TEST(SnapshotBoard, EmptyUntilTheFirstPublication) {
    SnapshotBoard board;
    const auto first = board.Read();
    // Even before the first Publish there is an empty publication to point to, not a null pointer.
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->streams.empty());
    EXPECT_EQ(first->process.streams, 0u);
    EXPECT_EQ(first->at, std::chrono::steady_clock::time_point{});
    EXPECT_FALSE(board.Running());
    board.SetRunning(true);
    EXPECT_TRUE(board.Running());
    board.SetRunning(false);
    EXPECT_FALSE(board.Running());
}

TEST(SnapshotBoard, AReaderKeepsThePublicationItGot) {
    SnapshotBoard board;
    // Fixed times, passed as the third argument of Publish, make the stored time comparable.
    const auto t1 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    const auto t2 = t1 + std::chrono::seconds(1);
    board.Publish(Generation(1, 3), {3, 0, "v", "r"}, t1);
    const auto held = board.Read();
    // Differs from the first in stream count, figures, dropped lines and time, so a change
    // reaching the held publication would show.
    board.Publish(Generation(2, 5), {5, 9, "v", "r"}, t2);

    ASSERT_EQ(held->streams.size(), 3u);
    EXPECT_EQ(held->streams[2].packets, 1u);
    EXPECT_EQ(held->process.streams, 3u);
    EXPECT_EQ(held->at, t1);

    const auto latest = board.Read();
    ASSERT_EQ(latest->streams.size(), 5u);
    EXPECT_EQ(latest->streams[4].packets, 2u);
    EXPECT_EQ(latest->process.outputLinesDropped, 9u);
    EXPECT_EQ(latest->at, t2);
}

TEST(SnapshotBoard, ReadersSeeWholePublicationsInOrder) {
    SnapshotBoard board;
    constexpr uint64_t kPublications = 300;
    constexpr size_t kStreams = 40;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0};
    std::atomic<uint64_t> backwards{0};
    std::atomic<uint64_t> reads{0};
    auto reader = [&] {
        uint64_t last = 0;
        // Bounded by count as well as by the writer's end.
        for (int i = 0; i < 2'000'000 && !done.load(); ++i) {
            const auto published = board.Read();
            // Nothing is published yet, and the next line needs a first stream.
            if (published->streams.empty()) continue;
            const uint64_t generation = published->streams[0].packets;
            for (const StreamSnapshot& s : published->streams) {
                if (s.packets != generation || s.frames != generation) ++torn;
            }
            // The process stream count carries the generation here, so process figures from
            // another publication than the streams count as torn.
            if (published->streams.size() != kStreams || published->process.streams != generation) ++torn;
            // An equal generation is fine, since a reader may get the same publication many times.
            if (generation < last) ++backwards;
            last = generation;
            ++reads;
        }
    };
    std::thread a(reader);
    std::thread b(reader);
    for (uint64_t g = 1; g <= kPublications; ++g) {
        board.Publish(Generation(g, kStreams), {g, 0, "v", "r"});
    }
    // Readers may stop before they see the last publication, so it is checked from this thread
    // after the joins.
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(backwards.load(), 0u);
    EXPECT_EQ(board.Read()->streams[0].packets, kPublications);
}

}  // namespace
