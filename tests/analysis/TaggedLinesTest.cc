// Under --tag every analyser line starts with the job and its address, and nothing else
// changes: the lines of a tagged analyser are those of an untagged one, each behind the tag.
#include <functional>
#include <memory>
#include <sstream>

#include "analysis/AnalyserTestSupport.h"
#include "analysis/NALDumpParser.h"
#include "analysis/RtpDumpParser.h"
#include "analysis/RtpSequenceNumberAlarmParser.h"

using namespace analysis_test;

namespace {

constexpr const char* kTag = "[2 10.0.0.3] ";

using MakeAnalyser = std::function<std::unique_ptr<RtpParser>(FILE* out, const std::string& tag)>;

struct TagCase {
    const char* name;
    MakeAnalyser make;
};

class TaggedLinesTest : public AnalyserTest, public ::testing::WithParamInterface<TagCase> {
protected:
    // The lines of the analyser for packets 1, 2, 5 (a gap), 4 (late) of an H.264 stream.
    std::string Lines(const std::string& tag) {
        NetworkThread otherThread;
        TableSession other(&otherThread, "rtsp://127.0.0.1/tarn-media/media.amp");
        CapturedOutput text;
        std::unique_ptr<RtpParser> analyser = GetParam().make(text.Stream(), tag);
        analyser->Attach(&other);
        for (uint16_t sequence : {1, 2, 5, 4}) {
            EXPECT_TRUE(other.Deliver(
                MakeRtp({.sequence = sequence, .timestamp = 3000u * sequence, .payload = {0x65, 1, 2, 3}})));
        }
        return text.Text();
    }
};

TEST_P(TaggedLinesTest, EveryLineStartsWithTheTagAndIsOtherwiseUnchanged) {
    const std::string plain = Lines("");
    const std::string tagged = Lines(kTag);
    ASSERT_FALSE(plain.empty());
    std::istringstream lines(plain);
    std::string expected;
    for (std::string line; std::getline(lines, line);) expected += kTag + line + "\n";
    EXPECT_EQ(tagged, expected);
}

INSTANTIATE_TEST_SUITE_P(Analysers, TaggedLinesTest,
                         ::testing::Values(TagCase{"dumprtp",
                                                   [](FILE* out, const std::string& tag) -> std::unique_ptr<RtpParser> {
                                                       return std::make_unique<rtp_debug::RtpDumpParser>(
                                                           out, FixedWallClock, tag);
                                                   }},
                                           TagCase{"rtpseqalarm",
                                                   [](FILE* out, const std::string& tag) -> std::unique_ptr<RtpParser> {
                                                       return std::make_unique<rtp_debug::RtpSequenceNumberAlarmParser>(
                                                           out, FixedWallClock, tag);
                                                   }},
                                           TagCase{"dumpnal",
                                                   [](FILE* out, const std::string& tag) -> std::unique_ptr<RtpParser> {
                                                       return std::make_unique<rtp_debug::NALDumpParser>(out, tag);
                                                   }}),
                         [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.name); });

}  // namespace
