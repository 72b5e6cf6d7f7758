/*
 * Checks the sentences that StreamFindings makes from a DiagnosticsRecord, and the section
 * PrintFindings writes from them. The table tests start from one healthy baseline, change a few
 * fields and compare the returned list exactly, so a surplus finding fails as surely as a missing
 * one. Further tests cover the arguments beside the record, the run length and an optional key
 * frame limit, and the printed layout.
 */
#include "app/Findings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

/// A stream as a clean camera sends it: 60 s at 25 fps, a key frame a second, sender reports
/// every 5 s, clocks within a few ppm.
DiagnosticsRecord Clean() {
    DiagnosticsRecord d;
    // The figures agree with each other: 1500 frames have 1499 steps between them and last 60 s at
    // 25 fps, which gives 60 key frames 25 frames apart and 12 reports 5 s apart. Change one and
    // the others may need to follow, or the baseline stops being free of findings.
    d.normalSteps = 1499;
    d.declaredFps = 25;
    d.declaredBy = "sdp";
    d.timestampFps = 25;
    d.arrivalFps = 25.02;
    d.frames = 1500;
    d.keyFrames = 60;
    d.meanGopFrames = d.maxGopFrames = 25;
    d.meanGopSeconds = 1;
    d.maxGopSeconds = 1.04;
    d.reportsExpected = true;
    d.senderReports = 12;
    d.firstReportSeconds = 2.5;
    d.meanReportIntervalSeconds = 5;
    d.clockOffsetMs = -0.3;
    d.reportDriftPpm = 4;
    d.rtpDriftPpm = -20;
    return d;
}

struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(DiagnosticsRecord&);
    // Compared element by element, so order counts; an empty list means the change must stay
    // silent.
    std::vector<std::string> findings;
};

const Case kCases[] = {
    {"Clean", [](DiagnosticsRecord&) {}, {}},
    {"Back",
     [](DiagnosticsRecord& d) {
         d.backwardSteps = 3;
         d.worstBackwardMs = 1200.4;
     },
     {"RTP timestamps went back 3 times (worst 1200 ms)"}},
    {"AheadOnce",
     [](DiagnosticsRecord& d) {
         d.forwardJumps = 1;
         d.worstForwardMs = 2040;
     },
     {"RTP timestamps jumped ahead once (worst 2040 ms)"}},
    {"Repeated", [](DiagnosticsRecord& d) { d.zeroSteps = 1; }, {"1 frame had the RTP timestamp of the frame before"}},
    {"BFrames",
     [](DiagnosticsRecord& d) { d.outOfOrder = 990; },
     {"990 frames out of presentation order (B-frames), which some recorders cannot take"}},
    {"DeclaredWrong", [](DiagnosticsRecord& d) { d.declaredFps = 30; }, {"declares 30 fps (SDP), sends 25.0 fps"}},
    // 10 % off is a rounding of the declaration, not a wrong one.
    {"DeclaredNearly", [](DiagnosticsRecord& d) { d.declaredFps = 27.5; }, {}},
    {"SpsDeclaresWrong",
     [](DiagnosticsRecord& d) {
         d.declaredFps = 50;
         d.declaredBy = "sps";
     },
     {"declares 50 fps (SPS), sends 25.0 fps"}},
    {"LongGop",
     [](DiagnosticsRecord& d) {
         d.meanGopSeconds = 8;
         // Close enough to the mean that no longest interval is told; the irregular case below, 9
         // s against 2 s, does tell it.
         d.maxGopSeconds = 8.04;
     },
     {"key frame every 8.0 s"}},
    {"IrregularGop",
     [](DiagnosticsRecord& d) {
         d.meanGopSeconds = 2;
         d.maxGopSeconds = 9;
     },
     {"key frame every 2.0 s (longest 9.0 s)"}},
    {"NoKeyFrame",
     [](DiagnosticsRecord& d) {
         d.keyFrames = 0;
         // Without key frames there is no interval to average, and -1 takes the place of the mean.
         d.meanGopSeconds = -1;
     },
     {"no key frame in 1500 frames (60.0 s)"}},
    {"ParameterChange",
     [](DiagnosticsRecord& d) {
         d.parameterChanges = 1;
         d.changes = {{0, PictureSize{640, 480}, PictureSize{1280, 720}, 66, 66}};
     },
     {"stream changed from 640x480 to 1280x720 at 00:00:00"}},
    {"NoSenderReports",
     [](DiagnosticsRecord& d) {
         d.senderReports = 0;
         // Offset and drift are optional and must be emptied too, or the record would hold clock
         // figures without any report behind them.
         d.clockOffsetMs.reset();
         d.reportDriftPpm.reset();
     },
     {"no RTCP sender reports in 60 s"}},
    // Multipart JPEG has no RTCP: nothing is missing.
    {"NoReportsExpected",
     [](DiagnosticsRecord& d) {
         d.reportsExpected = false;
         d.senderReports = 0;
     },
     {}},
    {"Clock",
     [](DiagnosticsRecord& d) {
         d.clockOffsetMs = 2500;
         d.reportDriftPpm = 340;
         // Close to the 340 ppm of the reports, so the two drifts agree and the sentence doesn't
         // question the RTP clock rate; 500 against 4 in the next case does.
         d.rtpDriftPpm = 338;
         d.clockSteps = 1;
         // Seconds since the epoch and a step in ms: 43471 s is 12:04:31 in UTC, and 2100 ms
         // prints as +2.1 s.
         d.steps = {{3600 * 12 + 4 * 60 + 31, 2100}};
     },
     {"camera clock 2.5 s ahead of ours, 340 ppm fast, stepped +2.1 s at 12:04:31",
      "RTP clock 338 ppm fast against arrival"}},
    {"WrongRtpClockRate",
     [](DiagnosticsRecord& d) { d.rtpDriftPpm = 500; },
     {"RTP clock 500 ppm fast against arrival, the sender reports' clock +4 ppm: wrong RTP clock rate?"}},
    {"ClockBehind", [](DiagnosticsRecord& d) { d.clockOffsetMs = -90000; }, {"camera clock 90.0 s behind ours"}},
    // Sender reports with an NTP time of 0: a clock never set.
    {"ClockNeverSet",
     [](DiagnosticsRecord& d) { d.clockOffsetMs = -3.976e12; },
     {"camera clock 46019 days behind ours"}},
    {"FrozenOnce",
     [](DiagnosticsRecord& d) {
         d.frozenPeriods = 1;
         d.frozenSeconds = d.longestFrozenSeconds = 42.4;
     },
     {"picture frozen for 42 s"}},
    {"FrozenTwice",
     [](DiagnosticsRecord& d) {
         d.frozenPeriods = 2;
         d.frozenSeconds = 50;
         d.longestFrozenSeconds = 30;
     },
     {"picture frozen 2 times for 50 s in all (longest 30 s)"}},
};

class FindingsTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // The findings print times of day, so the zone is fixed to make the expected texts hold on
        // any machine; tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_P(FindingsTest, Phrases) {
    DiagnosticsRecord d = Clean();
    GetParam().change(d);
    EXPECT_EQ(StreamFindings(d, 60, std::nullopt), GetParam().findings);
}

// googletest accepts only letters, digits and underscores in these names, and each must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, FindingsTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --max-gop lowers (or raises) the interval worth telling; a short run says nothing of missing
// reports yet.
TEST(FindingsLimitsTest, MaxGopAndShortRuns) {
    DiagnosticsRecord d = Clean();
    d.meanGopSeconds = 2;
    d.maxGopSeconds = 2.04;
    EXPECT_TRUE(StreamFindings(d, 60, std::nullopt).empty());
    // The same record, silent under the default limit, is told once the limit of 1.5 s lies below
    // its 2 s mean.
    EXPECT_EQ(StreamFindings(d, 60, 1.5), std::vector<std::string>{"key frame every 2.0 s"});
    d.senderReports = 0;
    d.clockOffsetMs.reset();
    d.reportDriftPpm.reset();
    EXPECT_TRUE(StreamFindings(d, 10, std::nullopt).empty());
    // Drift needs a long run: 200 ppm in 20 s is a few ms of settling in.
    DiagnosticsRecord drifting = Clean();
    // 200 ppm amounts to 4 ms over 20 s and 12 ms over 60 s.
    drifting.rtpDriftPpm = 200;
    EXPECT_TRUE(StreamFindings(drifting, 20, std::nullopt).empty());
    EXPECT_EQ(StreamFindings(drifting, 60, std::nullopt).size(), 1u);
}

TEST(FindingsPrintTest, SectionOnlyWhenAStreamHasOne) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    PrintFindings(out, {{"127.0.0.1", {}}, {"127.0.0.2", {}}});
    // buffer and size are valid only after a flush or close of the memory stream.
    std::fflush(out);
    EXPECT_EQ(std::string(buffer, size), "");
    // Goes to the same stream, so the full comparison below relies on the first call having
    // written nothing.
    PrintFindings(out, {{"127.0.0.1", {}}, {"127.0.0.5", {"a", "b"}}, {"127.0.0.7", {"c"}}});
    std::fclose(out);
    EXPECT_EQ(std::string(buffer), "\nFindings\n========\n127.0.0.5: a\n127.0.0.5: b\n127.0.0.7: c\n");
    // The memory stream allocates the buffer, but the caller must free it, after closing the
    // stream.
    std::free(buffer);
}

}  // namespace
