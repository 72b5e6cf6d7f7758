/*
 * Checks what the numbered analyser factory creates and what it prints while doing so. Two helpers
 * create the same analyser three times, either with a fresh stream and header record for each job
 * or with one of both for all jobs. Comparing their texts shows which headers repeat on a shared
 * stream and which appear there once.
 */
#include "analysis/AnalyserFactory.h"

#include <gtest/gtest.h>

#include "analysis/AnalyserHeaders.h"
#include "analysis/BitrateMonitorParser.h"
#include "analysis/CapturedOutput.h"
#include "analysis/NALDumpParser.h"
#include "analysis/RtpDumpParser.h"
#include "analysis/RtpSequenceNumberAlarmParser.h"

using rtp_debug::AnalyserHeaders;
using rtp_debug::CreateAnalyser;

namespace {

constexpr const char* kRtpDumpHeader =
    "RTPDUMP: TimeStamp\tLocaltime          \tV P E CSRCs\tMarker\tPT\tSeq_NR\tSSRC PayloadSize\n";
constexpr const char* kAlarmHeader = "SEQUENCEALARM:\tLocaltime\tSeq_nr\tExpected\t(and now we wait...)\n";
constexpr const char* kNalDumpHeader = "NALDUMP:\tTimeStamp      \tType\tNRI\tF\tSize\n";

class AnalyserFactoryTest : public ::testing::Test {
protected:
    // Creates analyser `number` for three jobs, each writing to a file of its own; what each
    // job's output got.
    template <class Expected>
    std::vector<std::string> ForThreeJobs(int number) {
        std::vector<std::string> texts;
        for (int job = 0; job < 3; ++job) {
            CapturedOutput out;
            AnalyserHeaders headers;
            auto analyser = CreateAnalyser(number, out.Stream(), headers);
            // The cast gives null for a missing analyser as well as for one of another class, so
            // one check covers both.
            EXPECT_NE(dynamic_cast<Expected*>(analyser.get()), nullptr) << "analyser " << number;
            // Taken while the analyser is still alive and has seen no packet, so the text is what
            // creation alone printed.
            texts.push_back(out.Text());
        }
        return texts;
    }
    // The same for three jobs on one stream (standard output): what the stream got.
    std::string ForThreeJobsOnOneStream(int number) {
        CapturedOutput out;
        AnalyserHeaders headers;
        // Each analyser is destroyed at the end of its statement, before the next is created. Only
        // `headers` and the stream last through the loop, so a header printed once must be
        // remembered outside the analyser.
        for (int job = 0; job < 3; ++job) EXPECT_NE(CreateAnalyser(number, out.Stream(), headers), nullptr);
        return out.Text();
    }
};

TEST_F(AnalyserFactoryTest, EveryDumpRtpPrintsItsHeader) {
    const std::string header = kRtpDumpHeader;
    EXPECT_EQ(ForThreeJobs<rtp_debug::RtpDumpParser>(0), (std::vector<std::string>{header, header, header}));
    // Analyser 0 is the exception to sharing: three jobs on one stream give three headers.
    EXPECT_EQ(ForThreeJobsOnOneStream(0), header + header + header);
}

// Every file of its own starts with the headers of its analysers; jobs sharing a stream share
// the header.
TEST_F(AnalyserFactoryTest, SequenceAlarmAndNalDumpHeadersOncePerStream) {
    EXPECT_EQ(ForThreeJobs<rtp_debug::RtpSequenceNumberAlarmParser>(1),
              (std::vector<std::string>{kAlarmHeader, kAlarmHeader, kAlarmHeader}));
    EXPECT_EQ(ForThreeJobs<rtp_debug::NALDumpParser>(2),
              (std::vector<std::string>{kNalDumpHeader, kNalDumpHeader, kNalDumpHeader}));
    EXPECT_EQ(ForThreeJobsOnOneStream(1), kAlarmHeader);
    EXPECT_EQ(ForThreeJobsOnOneStream(2), kNalDumpHeader);
}

TEST_F(AnalyserFactoryTest, BitrateHasNoHeader) {
    EXPECT_EQ(ForThreeJobs<rtp_debug::BitrateMonitorParser>(3), (std::vector<std::string>{"", "", ""}));
}

TEST_F(AnalyserFactoryTest, UnknownNumberIsReportedAndGivesNothing) {
    // The neighbours of the valid range, which runs from 0 to 3.
    for (int number : {-1, 4}) {
        CapturedOutput out;
        AnalyserHeaders headers;
        EXPECT_EQ(CreateAnalyser(number, out.Stream(), headers), nullptr);
        // The message goes to the job's own stream, and the exact comparison also proves that no
        // header was printed.
        EXPECT_EQ(out.Text(), "Incorrect analyser number " + std::to_string(number) + "\n");
    }
}

}  // namespace
