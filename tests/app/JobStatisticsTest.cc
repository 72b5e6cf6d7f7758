#include "app/Job.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "app/CommandLine.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "media/InputFilter.h"
#include "media/MediaQueue.h"
#include "rtp/RtpFixtures.h"
#include "rtp/RtpJpegParser.h"
#include "support/FakeSession.h"

namespace {

int64_t Micros(const timespec& earlier, const timespec& later) {
    const TimespecDiff diff = DiffTimespec(earlier, later);
    return diff.seconds * 1000000 + diff.nanoseconds / 1000;
}

using rtp_test::Feed;
using rtp_test::MakeRtp;

constexpr uint8_t kJpeg = 26;

/// A job on an input filter with a JPEG parser, wired as the job set-up wires it; packets fed
/// to the parser reach the job's frame handler at once. The thread never runs.
class JobStatisticsTest : public testing::Test {
protected:
    JobStatisticsTest() {
        auto owned = std::make_unique<RtpJpegParser>(kJpeg, 90000);
        parser = owned.get();
        parser->owner = &filter;
        filter.AddParser(std::move(owned));
        JobOptions options;
        job = std::make_unique<Job>("127.0.0.1", nullptr, options, MakeStreamSpecification(options), &lock);
        std::string error;
        EXPECT_TRUE(job->OpenOutput(error)) << error;
        job->filter = &filter;
        job->queue = filter.CreateOutputQueue(5);
        job->queue->readyCallbacks.push_back(&job->frameCallback);
        // The session reports itself started, as after PLAY: the filter passes frames on.
        session.Observer()->OnSessionStarted(session);
    }

    /// One-packet frames with these sequence numbers, time stamps 3600 apart.
    void Play(const std::vector<uint16_t>& sequences, uint32_t ssrc) {
        for (uint16_t s : sequences) {
            Feed(*parser, MakeRtp({s, timestamp, true, kJpeg, ssrc, {0xFF, 0xD8}}));
            timestamp += 3600;
        }
    }

    NetworkThread thread;
    FakeSession session{&thread};
    InputFilter filter{&session};
    RtpJpegParser* parser = nullptr;
    std::mutex lock;
    std::unique_ptr<Job> job;
    uint32_t timestamp = 1000;
};

// A reconnection starts a new PLAY (a new SSRC, other numbers); the job's figures cover both
// halves, every packet the analysers saw; the rates start with the job's first frame.
TEST_F(JobStatisticsTest, CountsCoverTheWholeRunAcrossAReconnection) {
    Play({100, 101, 102, 104, 105, 106}, 0xAAAA);  // 103 lost
    parser->Reset();
    const timespec restartedAt = MonotonicNow();
    job->NoteRestart(StreamRestart::Cause(56, -1), restartedAt);
    Play({7000, 7001, 7004, 7005}, 0xBBBB);  // 7002 and 7003 lost
    job->Stop();

    const StreamStatistics& stats = job->statistics;
    EXPECT_EQ(stats.packets, 6u + 4u);
    EXPECT_EQ(stats.lostPackets, 1u + 2u);
    EXPECT_EQ(stats.brokenFrames, 2u);
    EXPECT_EQ(stats.frames, 5u + 3u);  // the frames that revealed a loss are broken
    EXPECT_EQ(stats.framesBeforeStart, 1u);
    EXPECT_EQ(stats.bytesBeforeStart, 14u);  // the first frame's packet
    EXPECT_EQ(stats.keyFrames, stats.frames);
    EXPECT_EQ(stats.sequenceRestarts, 0u);
    EXPECT_EQ(stats.firstSequence, 7000u);  // the range is the current sequence's
    EXPECT_EQ(stats.extendedHighestSequence, 7005u);
    EXPECT_NE(stats.stop.tv_sec, 0);
    ASSERT_EQ(job->restarts.size(), 1u);
    EXPECT_EQ(job->restarts[0].cause, "curl 56");
    EXPECT_EQ(job->restarts[0].sinceStartUs, Micros(job->startTime, restartedAt));
}

TEST_F(JobStatisticsTest, FirstFramesCountFromTheJobsStart) {
    const timespec before = MonotonicNow();
    Play({1, 2, 3}, 0xAAAA);
    const timespec after = MonotonicNow();
    const StreamStatistics live = job->LiveStatistics();
    // The first frame reached the job while the packets were fed, not at its start (0) and
    // not never (-1).
    EXPECT_GE(live.firstFrameUs, Micros(job->startTime, before));
    EXPECT_LE(live.firstFrameUs, Micros(job->startTime, after));
    EXPECT_EQ(live.firstKeyFrameUs, live.firstFrameUs);  // every JPEG image is a key picture
    EXPECT_EQ(live.frames, 3u);
    EXPECT_EQ(live.packets, 3u);
}

TEST_F(JobStatisticsTest, DecodeErrorsAreTheJobsOwn) {
    Play({1, 2}, 0xAAAA);
    FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    job->decodeErrors.Count(sink, 1, "rtsp://127.0.0.1/", MonotonicNow());
    job->decodeErrors.Count(sink, 2, "rtsp://127.0.0.1/", MonotonicNow());
    std::fclose(sink);
    EXPECT_EQ(job->LiveStatistics().decodeErrors, 2u);
    job->Stop();
    EXPECT_EQ(job->statistics.decodeErrors, 2u);
}

// Every start that plays is told once, at its first frame, with what the frame told.
TEST_F(JobStatisticsTest, PlayingIsToldOncePerStart) {
    EXPECT_FALSE(job->Playing());
    Play({1, 2}, 7);
    ASSERT_TRUE(job->Playing());
    // A JPEG frame without a header that gives the size: the size is left out.
    EXPECT_EQ(job->PlayingLine(), "vidsonde: playing " + job->DisplayUrl() + " JPEG over TCP");
    job->NoteRestart(StreamRestart::kWatchdog, MonotonicNow());
    EXPECT_FALSE(job->Playing());
    parser->Reset();
    Play({7000, 7001}, 8);
    EXPECT_TRUE(job->Playing());
    EXPECT_EQ(job->restartCount, 1u);
}

TEST(StreamRestartTest, CauseNamesTheCurlCodeElseTheStatus) {
    EXPECT_EQ(StreamRestart::Cause(7, -1), "curl 7");
    EXPECT_EQ(StreamRestart::Cause(0, 503), "status 503");
    EXPECT_STREQ(StreamRestart::kWatchdog, "watchdog");
}

TEST(StreamRestartTest, TheListIsBounded) {
    std::mutex lock;
    JobOptions options;
    Job job("127.0.0.1", nullptr, options, MakeStreamSpecification(options), &lock);
    for (size_t i = 0; i < Job::kMaxRestartsKept + 5; ++i) job.NoteRestart(StreamRestart::kWatchdog, MonotonicNow());
    EXPECT_EQ(job.restarts.size(), Job::kMaxRestartsKept);
    // The status line's count goes on beyond the list.
    EXPECT_EQ(job.restartCount, Job::kMaxRestartsKept + 5);
}

}  // namespace
