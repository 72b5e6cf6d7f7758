#include "analysis/RtpSequenceNumberAlarmParser.h"

#include <vector>

#include "analysis/AnalyserTestSupport.h"

using namespace analysis_test;
using rtp_debug::RtpSequenceNumberAlarmParser;

namespace {

// 60 characters: shown as its first 25, "..." and its last 25.
constexpr const char* kLongUrl = "rtsp://127.0.0.7/tarn-media/media.amp?resolution=640x480&fps";
constexpr const char* kShortName = "rtsp://127.0.0.7/tarn-med...mp?resolution=640x480&fps";

class RtpSequenceNumberAlarmParserTest : public AnalyserTest {
protected:
    RtpSequenceNumberAlarmParserTest() : AnalyserTest(kLongUrl) { parser.Attach(&session); }

    void Send(uint16_t sequence, uint8_t payloadType = 96) {
        ASSERT_TRUE(session.Deliver(MakeRtp({.sequence = sequence, .payloadType = payloadType, .payload = {}})));
    }
    static std::string Alarm(unsigned sequence, unsigned expected) {
        return "SEQUENCEALARM:\t" + std::string(kFixedTimeText) + "\t" + std::to_string(sequence) + "\t" +
               std::to_string(expected) + " " + kShortName + "\n";
    }

    RtpSequenceNumberAlarmParser parser{out.Stream(), FixedWallClock};
};

TEST_F(RtpSequenceNumberAlarmParserTest, OneLinePerBreak) {
    struct Case {
        std::vector<uint16_t> sequences;
        std::string lines;
    };
    const Case cases[] = {
        {{100, 101, 105}, Alarm(105, 102)}, {{65535, 0}, ""},       {{65535, 1}, Alarm(1, 0)},
        {{100, 100}, Alarm(100, 101)},      {{9, 8}, Alarm(8, 10)}, {{1, 5, 6, 3}, Alarm(5, 2) + Alarm(3, 7)},
    };
    for (const Case& c : cases) {
        RtpSequenceNumberAlarmParser alarm(out.Stream(), FixedWallClock);
        alarm.Attach(&session);
        for (uint16_t sequence : c.sequences) {
            alarm.HandlePacket(BuildRtpPacket(MakeRtp({.sequence = sequence, .payload = {}})).value());
        }
        alarm.Detach(&session);
        EXPECT_EQ(out.Take(), c.lines) << "first " << c.sequences.front();
    }
}

TEST_F(RtpSequenceNumberAlarmParserTest, FirstPacketNeverAlarms) {
    Send(4242);
    EXPECT_EQ(out.Text(), "");
}

TEST_F(RtpSequenceNumberAlarmParserTest, BothPayloadTypesShareOneSequence) {
    ASSERT_EQ(session.table.Entries().size(), 2u);
    Send(10, 96);
    Send(11, 26);
    Send(12, 96);
    EXPECT_EQ(out.Take(), "");
    Send(20, 26);
    EXPECT_EQ(out.Take(), Alarm(20, 13));
}

TEST_F(RtpSequenceNumberAlarmParserTest, ResetAtPlayKeepsThePreviousNumber) {
    Send(10);
    parser.Reset();
    Send(30);
    EXPECT_EQ(out.Text(), Alarm(30, 11));
}

TEST(RtpSequenceNumberAlarmParserNameTest, ShortUrlIsShownWhole) {
    UseUtc();
    const std::string url = "rtsp://127.0.0.1/tarn-media/media.amp?fps=25&g1";  // 47 characters
    ASSERT_EQ(url.size(), 47u);
    NetworkThread thread;
    TableSession session(&thread, url);
    CapturedOutput out;
    RtpSequenceNumberAlarmParser parser(out.Stream(), FixedWallClock);
    parser.Attach(&session);
    session.Deliver(MakeRtp({.sequence = 1, .payload = {}}));
    session.Deliver(MakeRtp({.sequence = 3, .payload = {}}));
    EXPECT_EQ(out.Text(), "SEQUENCEALARM:\t2020-07-06 13:05:09.042\t3\t2 " + url + "\n");
}

}  // namespace
