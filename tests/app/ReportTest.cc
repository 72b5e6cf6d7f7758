#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/Report.h"
#include "common/HidePassword.h"

namespace {

std::string Capture(void (*print)(FILE*, const StreamStatistics&, std::string_view, const timespec&),
                    const StreamStatistics& statistics, const char* url, timespec now) {
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    print(out, statistics, url, now);
    std::fclose(out);
    std::string text(buffer, length);
    std::free(buffer);
    return text;
}

StreamStatistics Covering(int64_t milliseconds) {
    StreamStatistics statistics;
    statistics.start = {100, 0};
    statistics.stop = {100 + milliseconds / 1000, (milliseconds % 1000) * 1000000};
    return statistics;
}

TEST(Report, HeaderIsTheFixedTwoLines) {
    char* buffer = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&buffer, &length);
    PrintReportHeader(out);
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, length),
              "Packets  Dropped  Pct     Frames   Dropped  Pct     FPS   Url\n"
              "======== ======== ======= ======== ======== ======= ===== ===============\n");
    std::free(buffer);
}

TEST(Report, Rows) {
    struct Case {
        const char* name;
        StreamStatistics statistics;
        const char* expected;
    };
    StreamStatistics lossy = Covering(10000);
    lossy.packets = 1000;
    lossy.lostPackets = 10;
    lossy.frames = 250;
    // The first frame marks the start: it is counted, but the rate is of the frames after it.
    StreamStatistics fromFirstFrame = Covering(10000);
    fromFirstFrame.packets = 1003;
    fromFirstFrame.frames = 251;
    fromFirstFrame.framesBeforeStart = 1;
    StreamStatistics broken = Covering(4000);
    broken.packets = 300;
    broken.frames = 99;
    broken.brokenFrames = 1;
    const Case cases[] = {
        {"nothing received", Covering(10000), "       0        0       -        0        0       -     - rtsp://h/x\n"},
        {"only broken frames",
         [] {
             StreamStatistics s = Covering(10000);
             s.packets = 20;
             s.brokenFrames = 2;
             return s;
         }(),
         "      20        0   0.00%        2        2 100.00%  0.00 rtsp://h/x\n"},
        {"1000 packets, 10 lost, 250 frames in 10 s", lossy,
         "    1010       10   0.99%      250        0   0.00% 25.00 rtsp://h/x\n"},
        {"the frame at the start counted, not in the rate", fromFirstFrame,
         "    1003        0   0.00%      251        0   0.00% 25.00 rtsp://h/x\n"},
        {"a broken frame", broken, "     300        0   0.00%      100        1   1.00% 24.75 rtsp://h/x\n"},
        // No time has passed: a rate of 0.00 rather than inf or nan.
        {"zero elapsed time",
         [] {
             StreamStatistics s = Covering(0);
             s.frames = 5;
             return s;
         }(),
         "       0        0       -        5        0   0.00%  0.00 rtsp://h/x\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Capture(&PrintReportRow, c.statistics, "rtsp://h/x", {0, 0}), c.expected) << c.name;
}

TEST(Report, UnstoppedStatisticsRunUntilNow) {
    StreamStatistics statistics;
    statistics.start = {100, 0};
    statistics.frames = 50;
    EXPECT_EQ(Capture(&PrintReportRow, statistics, "u", {102, 0}),
              "       0        0       -       50        0   0.00% 25.00 u\n");
}

TEST(HidePassword, MasksOnlyThePassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtsp://user:secret@10.0.0.5/stream", "rtsp://user:***@10.0.0.5/stream"},
        {"rtsp://user:p@ss@host:554/a?b=c", "rtsp://user:***@host:554/a?b=c"},
        {"rtsp://user@10.0.0.5/stream", "rtsp://user@10.0.0.5/stream"},
        {"rtsp://10.0.0.5/a@b:c", "rtsp://10.0.0.5/a@b:c"},
        {"http://u:@h/", "http://u:***@h/"},
        {"/just/a/path", "/just/a/path"},
        {"", ""},
    };
    for (auto [url, shown] : cases) EXPECT_EQ(HidePassword(url), shown) << url;
}

}  // namespace
