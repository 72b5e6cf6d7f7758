#include "analysis/DecodeErrorLog.h"

#include <gtest/gtest.h>

#include "analysis/CapturedOutput.h"

using rtp_debug::DecodeErrorLog;

namespace {

timespec At(int64_t ms) { return timespec{time_t(500 + ms / 1000), long(ms % 1000) * 1000000}; }

TEST(DecodeErrorLogTest, CountsEveryErrorAndPrintsAtMostOneLineASecond) {
    CapturedOutput out;
    DecodeErrorLog log;
    const char* url = "rtsp://root:***@127.0.0.1/tarn-media/media.amp";
    struct Step {
        int64_t ms;
        uint64_t frame;
        bool printed;
    };
    const Step steps[] = {
        {0, 7, true},       // the first one always
        {1, 8, false},      // a burst stays quiet
        {999, 31, false},   // 999 ms after the last line
        {1000, 32, true},   // a second after it
        {1500, 45, false},  //
        {2001, 57, true},   // the second counts from the last line, not from the last error
    };
    for (const Step& step : steps) {
        EXPECT_EQ(log.Count(out.Stream(), step.frame, url, At(step.ms)), step.printed) << step.ms << " ms";
    }
    EXPECT_EQ(log.Errors(), 6u);
    EXPECT_EQ(out.Text(),
              "vidsonde: decode error in frame 7 of rtsp://root:***@127.0.0.1/tarn-media/media.amp\n"
              "vidsonde: decode error in frame 32 of rtsp://root:***@127.0.0.1/tarn-media/media.amp\n"
              "vidsonde: decode error in frame 57 of rtsp://root:***@127.0.0.1/tarn-media/media.amp\n");
}

TEST(DecodeErrorLogTest, EachStreamHasItsOwnSecond) {
    CapturedOutput out;
    DecodeErrorLog first;
    DecodeErrorLog second;
    EXPECT_TRUE(first.Count(out.Stream(), 1, "a", At(0)));
    EXPECT_TRUE(second.Count(out.Stream(), 1, "b", At(10)));
    EXPECT_FALSE(first.Count(out.Stream(), 2, "a", At(20)));
    EXPECT_EQ(out.Text(), "vidsonde: decode error in frame 1 of a\nvidsonde: decode error in frame 1 of b\n");
}

}  // namespace
