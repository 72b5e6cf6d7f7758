/*
 * Drives an InputFilter through the observer of a scripted session and checks the states, control
 * codes and parsers that result. The fixture joins one session, one filter and two output queues,
 * each queue with its own recorder. A test calls the observer or the filter, then drains the
 * thread, because codes and stop requests are posted and reach their receivers only there. The
 * media parser tests instead give the session a description, announce it through OnMediaDescribed
 * and inspect the parser at the front of the filter's list.
 */
#include "media/InputFilter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "eventloop/Timer.h"
#include "media/MediaQueue.h"
#include "media/MediaTestSupport.h"
#include "rtp/RtpAudioParser.h"
#include "rtp/RtpH264Parser.h"
#include "rtp/RtpH265Parser.h"
#include "rtp/RtpH26xDetectingParser.h"
#include "rtp/RtpJpegParser.h"
#include "session/SdpDescription.h"
#include "session/Session.h"

using media_test::Drain;
using media_test::EventRecorder;
using media_test::MakeFrame;

namespace {

// Recorders store plain ints, so the codes are converted once here to be listed directly in
// expected vectors.
constexpr int kStarted = Value(ControlCode::Started);
constexpr int kStopped = Value(ControlCode::Stopped);
constexpr int kInterrupted = Value(ControlCode::Interrupted);
constexpr int kResumed = Value(ControlCode::Resumed);
constexpr int kTimedOut = Value(ControlCode::TimedOut);
constexpr int kShutDown = Value(ControlCode::ShutDown);

/// A session that is never attached: Stop only counts, IsIdle is what the test says.
class FakeSession : public Session {
public:
    // The flag belongs to the test and must outlive the session; null means nobody watches the
    // destruction.
    explicit FakeSession(NetworkThread* thread, bool* destroyed = nullptr)
        : Session("rtsp://127.0.0.1/fake", "", "", thread), destroyed(destroyed) {}
    ~FakeSession() override {
        if (destroyed != nullptr) *destroyed = true;
    }
    // The counter lets a test tell a stop that is still posted from one that has reached the
    // session.
    bool Stop() override {
        ++stops;
        return false;
    }
    bool IsIdle() override { return idle; }
    bool SetTransport(StreamTransport) override { return true; }
    int TransferDone(int) override { return 0; }
    bool Attach(CURLM*) override { return false; }
    // Call this before OnMediaDescribed: the filter chooses its parser from the description held
    // by the session at that moment.
    void Describe(std::unique_ptr<SdpDescription> sdp) { description = std::move(sdp); }

    int stops = 0;
    bool idle = true;

private:
    bool* destroyed;
};

/// An analyser stand-in: records attachment and destruction.
class FakeParser : public StreamParser {
public:
    explicit FakeParser(bool* destroyed = nullptr) : destroyed(destroyed) {}
    ~FakeParser() override {
        if (destroyed != nullptr) *destroyed = true;
    }
    // Every call is kept, so comparing the whole vector proves both the host and that attachment
    // happened exactly once.
    void Attach(ParserHost* session) override { attachedTo.push_back(session); }
    void Detach(ParserHost*) override {}
    StreamStatistics* Statistics() override { return nullptr; }

    std::vector<ParserHost*> attachedTo;

private:
    bool* destroyed;
};

// Members are destroyed in reverse order of declaration: queues and listeners first, then the
// filter, then the session it observes, and the thread last. Keep that order when adding members,
// since the later ones hold pointers to the earlier ones.
class InputFilterTest : public testing::Test {
protected:
    InputFilterTest() {
        // Two outputs, so that each expected code is checked to reach every queue and not just the
        // first.
        for (int i = 0; i < 2; ++i) {
            queues.push_back(filter.CreateOutputQueue(5));
            listeners.push_back(std::make_unique<EventRecorder>());
            queues.back()->downstreamListeners.push_back(listeners.back().get());
        }
    }
    ~InputFilterTest() override {
        // The queues die before the filter does, so they are taken out here, while both sides
        // still exist.
        for (auto& queue : queues) filter.RemoveOutputQueue(queue.get());
    }

    /// Every listener's codes since the last call.
    std::vector<std::vector<int>> TakeCodes() {
        // Without the drain the codes would still be pending in the thread's proxy and the
        // recorders would look empty.
        Drain(thread);
        std::vector<std::vector<int>> codes;
        for (auto& listener : listeners) {
            codes.push_back(listener->Codes());
            listener->events.clear();
        }
        return codes;
    }
    // Expected value for the fixture's two queues: Both({kStarted}) is {{kStarted}, {kStarted}},
    // and Both({}) says that neither heard anything.
    static std::vector<std::vector<int>> Both(std::vector<int> codes) { return {codes, codes}; }

    /// The session's observer, as the session calls it.
    SessionObserver& Owner() { return *session->Observer(); }

    NetworkThread thread;
    bool sessionDestroyed = false;
    std::unique_ptr<FakeSession> ownedSession = std::make_unique<FakeSession>(&thread, &sessionDestroyed);
    // Plain access that does not depend on ownership; it dangles once a test has let the session
    // delete itself.
    FakeSession* session = ownedSession.get();
    InputFilter filter{session};
    std::vector<std::unique_ptr<EventRecorder>> listeners;
    std::vector<std::unique_ptr<MediaQueue>> queues;
};

// The inner scope ends the filter's life while the session is still there, which shows that the
// filter withdraws itself as observer instead of leaving a dangling pointer.
TEST_F(InputFilterTest, ObservesItsSessionUntilDestroyed) {
    FakeSession other(&thread);
    {
        InputFilter scoped(&other);
        EXPECT_EQ(other.DataTimer()->intervalUs, InputFilter::kDataTimeoutUs);
        EXPECT_EQ(other.Observer(), static_cast<SessionObserver*>(&scoped));
    }
    EXPECT_EQ(other.Observer(), nullptr);
}

// Walks through Running, Held, Running and Stopped. A busy session makes Stop end in Held, which
// announces nothing to the outputs; only the end of the session brings Stopped.
TEST_F(InputFilterTest, StopWhileSessionBusyHoldsThenStartResumesAndEndStops) {
    session->idle = false;
    Owner().OnSessionStarted(*session);
    EXPECT_EQ(filter.State(), FilterState::Running);
    EXPECT_EQ(TakeCodes(), Both({kStarted}));
    // This frame is queued so that the hold can be seen to flush the outputs: the count goes from
    // 1 to 0.
    filter.SubmitFrame(MakeFrame(true, 1));
    ASSERT_EQ(queues[0]->Count(), 1u);

    ASSERT_TRUE(filter.Stop());
    EXPECT_EQ(session->stops, 0);  // only posted
    // The drain inside TakeCodes delivers the posted stop, so the session's counter moves from 0
    // to 1 across this line.
    EXPECT_EQ(TakeCodes(), Both({}));
    EXPECT_EQ(session->stops, 1);
    EXPECT_EQ(filter.State(), FilterState::Held);
    EXPECT_EQ(queues[0]->Count(), 0u);

    // Leaving Held announces Started again, although the session has not reported a new start.
    ASSERT_TRUE(filter.Start());
    EXPECT_EQ(TakeCodes(), Both({kStarted}));
    EXPECT_EQ(filter.State(), FilterState::Running);

    Owner().OnSessionEnded(*session);
    EXPECT_EQ(filter.State(), FilterState::Stopped);
    EXPECT_EQ(TakeCodes(), Both({kStopped}));
    EXPECT_TRUE(queues[0]->stopped);
    EXPECT_FALSE(filter.IsShutDown());
}

// Two errors in a row reach the policy twice but the outputs once, since the filter is already
// interrupted when the second arrives.
TEST_F(InputFilterTest, RepeatedErrorsInterruptOnceAndConsultThePolicyEachTime) {
    EventRecorder policy;
    // The policy answers with a nonzero result, and both OnSessionError calls below still return
    // false.
    policy.result = 2;
    filter.errorHandler = &policy;
    Owner().OnSessionStarted(*session);
    TakeCodes();

    EXPECT_FALSE(Owner().OnSessionError(*session));
    EXPECT_FALSE(Owner().OnSessionError(*session));
    ASSERT_EQ(policy.events.size(), 2u);
    // The recorder stores a void pointer, so the filter is converted to the SessionFilter base
    // first; with several bases its address may differ from that of the whole object.
    EXPECT_EQ(policy.events[0].first, static_cast<SessionFilter*>(&filter));
    EXPECT_EQ(TakeCodes(), Both({kInterrupted}));

    // The first frame with data after the interruption says so; empty ones do not.
    queues[0]->acceptEmpty = true;
    // Three frames give two codes: the empty one yields EmptyFrame, the first with data yields
    // Resumed, and the second with data yields nothing because the interruption is over by then.
    filter.SubmitFrame(MakeFrame(true, 0, true));
    filter.SubmitFrame(MakeFrame(true, 1));
    filter.SubmitFrame(MakeFrame(true, 2));
    EXPECT_EQ(TakeCodes()[0], (std::vector<int>{Value(ControlCode::EmptyFrame), kResumed}));
}

// Two timeouts give three codes: the first posts Interrupted and TimedOut, the second only
// TimedOut. No start comes before them, so neither code depends on the filter running.
TEST_F(InputFilterTest, TimeoutsAnnounceTimedOutEachTimeButInterruptOnce) {
    EXPECT_EQ(Owner().OnSessionTimeout(*session), WatchdogVerdict::Restart);
    EXPECT_EQ(Owner().OnSessionTimeout(*session), WatchdogVerdict::Restart);
    EXPECT_EQ(TakeCodes(), Both({kInterrupted, kTimedOut, kTimedOut}));
    EXPECT_TRUE(filter.Interrupted());

    // A restart clears the interruption.
    Owner().OnSessionStarted(*session);
    // Here the new start ends the interruption by itself, without waiting for a frame; Started
    // comes before Resumed.
    EXPECT_EQ(TakeCodes(), Both({kStarted, kResumed}));
    EXPECT_FALSE(filter.Interrupted());
}

// Release must end everything the filter owns or drives: the outputs hear Stopped and then
// ShutDown, the analysers are destroyed and the session pointer becomes null.
TEST_F(InputFilterTest, ReleaseOfAnUnattachedSessionShutsTheFilterDown) {
    bool parserDestroyed = false;
    filter.AddParser(std::make_unique<FakeParser>(&parserDestroyed));
    Owner().OnSessionStarted(*session);
    TakeCodes();

    // The fixture has to give up ownership first, or its unique_ptr would delete the session a
    // second time at teardown.
    ownedSession.release();  // an unattached session deletes itself on Release
    ASSERT_TRUE(filter.Release());
    EXPECT_EQ(TakeCodes(), Both({kStopped, kShutDown}));
    EXPECT_TRUE(sessionDestroyed);
    EXPECT_TRUE(parserDestroyed);
    EXPECT_TRUE(filter.Parsers().empty());
    EXPECT_EQ(filter.GetSession(), nullptr);
    EXPECT_TRUE(filter.IsShutDown());
    EXPECT_EQ(filter.State(), FilterState::Stopped);

    // Gone for good: a second Release changes nothing.
    ASSERT_TRUE(filter.Release());
    // The call still returns true because output queues exist, but no second Stopped or ShutDown
    // follows.
    EXPECT_EQ(TakeCodes(), Both({}));
}

// The parser class a row expects; None means the filter adds no parser and leaves the analysers
// unattached.
enum class Made { None, H264, H265, Detecting, Jpeg, Audio };

struct DescribedCase {
    const char* name;                                      // requested media name, as the session passes it
    std::vector<std::pair<std::string, SdpCodec>> medias;  // m-line text and codec, payload type 96 + index
    Made made;
    // Rows with Made::None put 0 here, and it is never compared because the loop moves on before
    // that check.
    int32_t payloadType;
};

TEST(InputFilterMediaParser, CreatesTheParserOfTheChosenMediaInFrontOfTheAnalysers) {
    // An empty or null name selects the video, while any other name has to equal the text of an
    // m-line. The row that asks for "audio" where only a video exists shows that an unmatched name
    // does not fall back to the video.
    const std::vector<DescribedCase> cases = {
        {"", {{"video 0 RTP/AVP 96", SdpCodec::H264}, {"audio 0 RTP/AVP 97", SdpCodec::Pcmu}}, Made::H264, 96},
        {nullptr, {{"video 0 RTP/AVP 96", SdpCodec::H265}}, Made::H265, 96},
        {"audio 0 RTP/AVP 97",
         {{"video 0 RTP/AVP 96", SdpCodec::H264}, {"audio 0 RTP/AVP 97", SdpCodec::Pcmu}},
         Made::Audio,
         97},
        {"", {{"video 0 RTP/AVP 96", SdpCodec::Jpeg}}, Made::Jpeg, 96},
        {"", {{"video 0 RTP/AVP 96", SdpCodec::H26x}}, Made::Detecting, 96},
        // The video, never the audio before it.
        {"",
         {{"audio 0 RTP/AVP 96", SdpCodec::Pcmu},
          {"audio 0 RTP/AVP 97", SdpCodec::Pcmu},
          {"video 0 RTP/AVP 98", SdpCodec::H26x}},
         Made::Detecting,
         98},
        {"", {{"audio 0 RTP/AVP 96", SdpCodec::Pcmu}}, Made::None, 0},
        {"", {{"video 0 RTP/AVP 96", SdpCodec::Other}}, Made::None, 0},
        {"audio", {{"video 0 RTP/AVP 96", SdpCodec::H264}}, Made::None, 0},
        {"", {}, Made::None, 0},
    };
    NetworkThread thread;
    for (const DescribedCase& c : cases) {
        SCOPED_TRACE(std::string("name '") + (c.name ? c.name : "(null)") + "', medias " +
                     std::to_string(c.medias.size()));
        // Each row gets a new session and filter, so no parser carries over; the session is
        // declared first because the filter lets go of it on destruction.
        FakeSession session(&thread);
        auto sdp = std::make_unique<SdpDescription>();
        for (size_t i = 0; i < c.medias.size(); ++i) {
            auto media = std::make_unique<SdpMedia>();
            media->mline = c.medias[i].first;
            media->codec = c.medias[i].second;
            // The index makes payload types unique within a row, so the number reveals which media
            // was chosen: in the row with two audios before the video, only the video has 96 + 2 =
            // 98.
            media->payloadType = 96 + i;
            media->clockRate = 90000;
            sdp->medias.push_back(std::move(media));
        }
        session.Describe(std::move(sdp));
        InputFilter filter(&session);
        auto analyser = std::make_unique<FakeParser>();
        // The filter takes ownership below, so this pointer is good only while the filter lives.
        FakeParser* analyserSeen = analyser.get();
        filter.AddParser(std::move(analyser));

        // A null name is turned into an empty string, so that row takes the same default choice as
        // the empty ones.
        session.Observer()->OnMediaDescribed(session, c.name != nullptr ? c.name : "");

        if (c.made == Made::None) {
            // The one entry left is the analyser added above, and it must not have been attached
            // to anything.
            EXPECT_EQ(filter.Parsers().size(), 1u);
            EXPECT_TRUE(analyserSeen->attachedTo.empty());
            continue;
        }
        // The media parser sits at index 0, ahead of the analyser that was added before it.
        ASSERT_EQ(filter.Parsers().size(), 2u);
        auto* parser = dynamic_cast<RtpParser*>(filter.Parsers()[0].get());
        ASSERT_NE(parser, nullptr);
        // Every class is tested in every row, so a wrong extra match fails too: a Detecting row,
        // for instance, must not also pass as H264 or H265.
        EXPECT_EQ(dynamic_cast<RtpH264Parser*>(parser) != nullptr, c.made == Made::H264);
        EXPECT_EQ(dynamic_cast<RtpH265Parser*>(parser) != nullptr, c.made == Made::H265);
        EXPECT_EQ(dynamic_cast<RtpH26xDetectingParser*>(parser) != nullptr, c.made == Made::Detecting);
        EXPECT_EQ(dynamic_cast<RtpJpegParser*>(parser) != nullptr, c.made == Made::Jpeg);
        EXPECT_EQ(dynamic_cast<RtpAudioParser*>(parser) != nullptr, c.made == Made::Audio);
        EXPECT_EQ(parser->PayloadType(), c.payloadType);
        // The parser's owner is the filter, whereas the analysers are attached to the session
        // itself.
        EXPECT_EQ(parser->owner, static_cast<FrameSink*>(&filter));
        EXPECT_EQ(analyserSeen->attachedTo, std::vector<ParserHost*>{&session});
    }
}

}  // namespace

namespace {

// GStreamer's rtph265pay puts its parameter sets first on the fmtp line, in any order of keys;
// a decoder needs VPS, SPS, PPS.
TEST(InputFilterMediaParser, H265ParserLeadsFramesWithTheDescriptionsParameterSetsInOrder) {
    // The fmtp line lists pps, sps and vps, the reverse of what the frame must contain, so merely
    // copying the line's order would fail.
    NetworkThread thread;
    FakeSession session(&thread);
    session.Describe(
        SdpDescription::Parse("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                              "a=fmtp:96 sprop-pps=RAHBcg==;sprop-sps=QgEBAWA=;sprop-vps=QAEMAf8=\r\n"));
    InputFilter filter(&session);
    session.Observer()->OnMediaDescribed(session, "");
    ASSERT_EQ(filter.Parsers().size(), 1u);
    auto* parser = dynamic_cast<RtpH265Parser*>(filter.Parsers()[0].get());
    ASSERT_NE(parser, nullptr);
    // No payload has been added, so the bytes compared are just what the parser puts in front of a
    // new frame.
    const std::unique_ptr<MediaFrame> frame = parser->NewFrame(nullptr);
    // Each row is a four-byte start code followed by one parameter set: VPS, then SPS, then PPS.
    const std::vector<uint8_t> expected = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF,
                                           0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01, 0x60,
                                           0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72};
    EXPECT_EQ(std::vector<uint8_t>(frame->Bytes().begin(), frame->Bytes().end()), expected);
}

}  // namespace

namespace {

std::string Fixture(const char* name) {
    // Binary mode keeps the file's line endings as they are on every platform.
    std::ifstream in(std::string(VIDSONDE_SOURCE_DIR) + "/tests/data/session/" + name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing file also reads as empty text, so it is reported here by name. The function still
    // returns, since an ASSERT cannot be used where a value is returned.
    EXPECT_FALSE(text.empty()) << name;
    // Without a line break, find gives npos, and npos + 1 wraps to 0, so the whole text is
    // returned.
    return text.substr(text.find('\n') + 1);  // the first line says how it was made
}

// Two cameras whose descriptions mislead: the parser follows the video they send.
TEST(InputFilterMediaParser, CameraDescriptionsGiveTheVideosParser) {
    NetworkThread thread;
    {
        FakeSession session(&thread);
        session.Describe(SdpDescription::Parse(Fixture("camera-h264-named-h265.sdp")));
        InputFilter filter(&session);
        session.Observer()->OnMediaDescribed(session, "");
        ASSERT_EQ(filter.Parsers().size(), 1u);
        // The class alone decides here: the rtpmap asks for one codec and the fmtp belongs to
        // another, and the fmtp has to win.
        auto* parser = dynamic_cast<RtpH264Parser*>(filter.Parsers()[0].get());
        ASSERT_NE(parser, nullptr) << "an H.264 fmtp under an H265 rtpmap is H.264";
        EXPECT_EQ(parser->PayloadType(), 96);
    }
    {
        FakeSession session(&thread);
        session.Describe(SdpDescription::Parse(Fixture("camera-video-without-rtpmap.sdp")));
        InputFilter filter(&session);
        session.Observer()->OnMediaDescribed(session, "");
        ASSERT_EQ(filter.Parsers().size(), 1u);
        // With no rtpmap to name a codec, the filter must still create a parser instead of
        // treating the media as unsupported.
        auto* parser = dynamic_cast<RtpH26xDetectingParser*>(filter.Parsers()[0].get());
        ASSERT_NE(parser, nullptr) << "the video after two audio medias, its codec left to the packets";
        EXPECT_EQ(parser->PayloadType(), 96);
    }
}

}  // namespace
