#include "analysis/BitrateReporter.h"

#include <gtest/gtest.h>

#include "analysis/CapturedOutput.h"

using rtp_debug::BitrateReporter;

namespace {

class BitrateReporterTest : public ::testing::Test {
protected:
    BitrateReporterTest() : reporter(out.Stream(), [this] { return now; }) {
        reporter.Start(nullptr);
        out.Take();
    }

    void Elapse(time_t seconds, long nanoseconds = 0) {
        now.tv_sec += seconds;
        now.tv_nsec += nanoseconds;
    }

    CapturedOutput out;
    timespec now{500, 0};
    BitrateReporter reporter;
};

TEST_F(BitrateReporterTest, StartPrintsTheTableHeading) {
    CapturedOutput heading;
    BitrateReporter fresh(heading.Stream(), [] { return timespec{}; });
    fresh.Start(nullptr);
    EXPECT_EQ(heading.Text(),
              "Reporting RTP packet statistics every 30000 milliseconds...\n\n\n"
              "URL                                                          \tPackets\t   Bytes\tKbit/s\n");
}

TEST_F(BitrateReporterTest, SingleRowHasNoTotal) {
    const uint32_t row = reporter.AddRow("rtsp://127.0.0.1/a");
    for (int i = 0; i < 1000; ++i) reporter.Count(row, 1400);
    Elapse(30);
    reporter.Report();
    EXPECT_EQ(out.Take(), "rtsp://127.0.0.1/a:\t 1000\t 1400000\t364.58   \n");
}

TEST_F(BitrateReporterTest, TwoRowsAndTheirTotal) {
    const uint32_t a = reporter.AddRow("rtsp://127.0.0.1/a");
    const uint32_t b = reporter.AddRow("rtsp://127.0.0.2/b");
    for (int i = 0; i < 3; ++i) reporter.Count(a, 1000);
    reporter.Count(b, 500);
    Elapse(1);
    reporter.Report();
    EXPECT_EQ(out.Take(),
              "rtsp://127.0.0.1/a:\t    3\t    3000\t23.44    \n"
              "rtsp://127.0.0.2/b:\t    1\t     500\t3.91     \n"
              "Total:                                                       \t    4\t    3500\t    27.34\t875\n\n");
}

TEST_F(BitrateReporterTest, EmptyIntervalPrintsZerosAndCountersStartAfreshEachInterval) {
    const uint32_t a = reporter.AddRow("a");
    reporter.AddRow("b");
    reporter.Count(a, 100);
    Elapse(30);
    reporter.Report();
    out.Take();
    Elapse(30);
    reporter.Report();
    EXPECT_EQ(out.Take(),
              "a:\t    0\t       0\t0.00     \n"
              "b:\t    0\t       0\t0.00     \n"
              "Total:                                                       \t    0\t       0\t     0.00\t0\n\n");
}

TEST_F(BitrateReporterTest, NamesAreCutAtSixtyCharacters) {
    reporter.AddRow(std::string(70, 'n'));
    Elapse(30);
    reporter.Report();
    EXPECT_EQ(out.Take(), std::string(60, 'n') + ":\t    0\t       0\t0.00     \n");
}

TEST_F(BitrateReporterTest, IntervalWithoutLengthHasNoRate) {
    const uint32_t a = reporter.AddRow("a");
    reporter.Count(a, 100);
    reporter.Report();
    EXPECT_EQ(out.Take(), "a:\t    1\t     100\t0.00     \n");
}

}  // namespace
