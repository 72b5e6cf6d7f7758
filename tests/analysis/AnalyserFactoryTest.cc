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
    void SetUp() override { AnalyserHeaders::ResetForTest(); }
    void TearDown() override { AnalyserHeaders::ResetForTest(); }

    // Creates analyser `number` for three jobs; what each job's output got.
    template <class Expected>
    std::vector<std::string> ForThreeJobs(int number) {
        std::vector<std::string> texts;
        for (int job = 0; job < 3; ++job) {
            CapturedOutput out;
            auto analyser = CreateAnalyser(number, out.Stream());
            EXPECT_NE(dynamic_cast<Expected*>(analyser.get()), nullptr) << "analyser " << number;
            texts.push_back(out.Text());
        }
        return texts;
    }
};

TEST_F(AnalyserFactoryTest, EveryDumpRtpPrintsItsHeader) {
    const std::string header = kRtpDumpHeader;
    EXPECT_EQ(ForThreeJobs<rtp_debug::RtpDumpParser>(0), (std::vector<std::string>{header, header, header}));
}

TEST_F(AnalyserFactoryTest, SequenceAlarmAndNalDumpHeadersOnlyOncePerProcess) {
    EXPECT_EQ(ForThreeJobs<rtp_debug::RtpSequenceNumberAlarmParser>(1),
              (std::vector<std::string>{kAlarmHeader, "", ""}));
    EXPECT_EQ(ForThreeJobs<rtp_debug::NALDumpParser>(2), (std::vector<std::string>{kNalDumpHeader, "", ""}));
}

TEST_F(AnalyserFactoryTest, BitrateHasNoHeader) {
    EXPECT_EQ(ForThreeJobs<rtp_debug::BitrateMonitorParser>(3), (std::vector<std::string>{"", "", ""}));
}

TEST_F(AnalyserFactoryTest, UnknownNumberIsReportedAndGivesNothing) {
    for (int number : {-1, 4}) {
        CapturedOutput out;
        EXPECT_EQ(CreateAnalyser(number, out.Stream()), nullptr);
        EXPECT_EQ(out.Text(), "Incorrect analyser number " + std::to_string(number) + "\n");
    }
}

}  // namespace
