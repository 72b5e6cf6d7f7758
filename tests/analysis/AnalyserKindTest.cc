#include "analysis/AnalyserKind.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "analysis/AnalyserHeaders.h"
#include "analysis/BitrateMonitorParser.h"
#include "analysis/CapturedOutput.h"
#include "analysis/NALDumpParser.h"
#include "analysis/RtpDumpParser.h"
#include "analysis/RtpSequenceNumberAlarmParser.h"

using rtp_debug::AnalyserHeaders;
using rtp_debug::AnalyserKind;

namespace {

constexpr const char* kRtpDumpHeader =
    "RTPDUMP: TimeStamp\tLocaltime          \tV P E CSRCs\tMarker\tPT\tSeq_NR\tSSRC PayloadSize\n";
constexpr const char* kAlarmHeader = "SEQUENCEALARM:\tLocaltime\tSeq_nr\tExpected\t(and now we wait...)\n";
constexpr const char* kNalDumpHeader = "NALDUMP:\tTimeStamp      \tType\tNRI\tF\tSize\n";

/// What one analyser's rows must make: its parser, and the headers three jobs print.
struct KindCase {
    const char* name;
    std::type_index type;
    std::string ownFileHeader;  // in each of three files of their own
    std::string sharedHeaders;  // on one stream the three jobs share
};

const KindCase kKinds[] = {
    {"dumprtp", typeid(rtp_debug::RtpDumpParser), kRtpDumpHeader,
     std::string(kRtpDumpHeader) + kRtpDumpHeader + kRtpDumpHeader},
    {"dumpnal", typeid(rtp_debug::NALDumpParser), kNalDumpHeader, kNalDumpHeader},
    {"rtpseqalarm", typeid(rtp_debug::RtpSequenceNumberAlarmParser), kAlarmHeader, kAlarmHeader},
    // Its table heading goes elsewhere, once per run.
    {"bitrate", typeid(rtp_debug::BitrateMonitorParser), "", ""},
};

class AnalyserKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(AnalyserKindTest, MakesItsParserAndHeaders) {
    const KindCase& c = GetParam();
    const AnalyserKind* kind = rtp_debug::FindAnalyser(c.name);
    ASSERT_NE(kind, nullptr);
    EXPECT_STREQ(kind->name, c.name);

    for (int job = 0; job < 3; ++job) {
        CapturedOutput out;
        AnalyserHeaders headers;
        auto analyser = kind->create(out.Stream(), headers, {});
        ASSERT_NE(analyser, nullptr);
        const RtpParser& made = *analyser;
        EXPECT_EQ(std::type_index(typeid(made)), c.type);
        EXPECT_EQ(out.Text(), c.ownFileHeader) << "job " << job;
    }

    CapturedOutput shared;
    AnalyserHeaders headers;
    for (int job = 0; job < 3; ++job) EXPECT_NE(kind->create(shared.Stream(), headers, {}), nullptr);
    EXPECT_EQ(shared.Text(), c.sharedHeaders);
}

INSTANTIATE_TEST_SUITE_P(Analysers, AnalyserKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The usage text and the -a parser both read the table: every row must be reachable by its
// name and have a help line, and the rows above cover the whole table.
TEST(AnalyserTableTest, EveryRowIsNamedOnceAndTested) {
    std::set<std::string> names;
    for (const AnalyserKind& kind : rtp_debug::AllAnalysers()) {
        EXPECT_TRUE(names.insert(kind.name).second) << kind.name;
        EXPECT_EQ(rtp_debug::FindAnalyser(kind.name), &kind);
        EXPECT_NE(std::string(kind.help), "") << kind.name;
    }
    std::set<std::string> tested;
    for (const KindCase& c : kKinds) tested.insert(c.name);
    EXPECT_EQ(names, tested);
    // The numbers run 0, 1, ... without a gap or a repeat.
    int expected = 0;
    for (const AnalyserKind* kind : rtp_debug::AnalysersByNumber()) EXPECT_EQ(kind->number, expected++) << kind->name;
}

TEST(AnalyserTableTest, UnknownNamesFindNothing) {
    for (const char* name : {"", "DUMPRTP", "dumprtp ", "dump", "4"})
        EXPECT_EQ(rtp_debug::FindAnalyser(name), nullptr) << name;
}

}  // namespace
