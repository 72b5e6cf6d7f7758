/*
 * Runs a MultipartSession against a small local HTTP server and checks the whole path: the session
 * fetches the answer, its attached HttpJpegParser cuts the body into parts, and the fixture,
 * acting as the parser's sink, stores each frame. The observer counts starts, ends and errors. The
 * tests wait for the end to be counted before they look at the results, since these arrive from
 * the loop. A table-driven test then checks, without any network, how the boundary is read from a
 * header line.
 */
#include "session/MultipartSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "session/HttpJpegParser.h"
#include "support/LoopRunner.h"
#include "support/RecordingObserver.h"
#include "support/TinyHttpServer.h"

namespace {

using namespace std::chrono_literals;

/// A multipart session with its JPEG parser on a running loop; what it reports is recorded
/// under the runner's lock.
class MultipartSessionTest : public testing::Test, public FrameSink {
protected:
    // Observer, sink and parser are connected before the session and the loop start, so the first
    // event already finds its receivers.
    void Start(const std::string& url) {
        session = new MultipartSession(url, "user", "secret", &thread);
        session->SetObserver(&observer);
        parser.sink = this;
        parser.Attach(session);
        session->Start();
        runner.Start();
    }
    void TearDown() override {
        // The session is deleted on the loop that it works on, which therefore has to run until
        // then; Finish() comes after. The parser is a member of the fixture and outlives the
        // session, so its link can still be checked below.
        runner.RunOnLoop([this] { delete session; });
        runner.Finish();
        EXPECT_EQ(parser.AttachedSession(), nullptr) << "a deleted session leaves its parser detached";
    }
    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override {
        std::lock_guard lock(runner.mutex);
        // The frame is destroyed when this method returns, so its bytes are copied. The
        // notification wakes a test waiting on the runner.
        frames.emplace_back(frame->Bytes().begin(), frame->Bytes().end());
        runner.changed.notify_all();
    }
    void NotifyOutputs(int) override {}
    int Note(int& counter) { return runner.Note(counter); }

    NetworkThread thread;
    // Refers to the thread, so it must be declared after it; members are destroyed in reverse
    // order and the runner goes first.
    LoopRunner runner{thread};
    HttpJpegParser parser;
    MultipartSession* session = nullptr;
    std::vector<std::string> frames;
    int startedCount = 0, endedCount = 0, errorCount = 0;
    long lastStatus = 0;
    RecordingObserver observer = [this] {
        RecordingObserver made;
        made.started = [this](Session&) { Note(startedCount); };
        made.ended = [this](Session&) { Note(endedCount); };
        made.error = [this](Session& reporter) {
            // Stored before the error is counted, so a test that has waited for the later end
            // event reads the final value.
            lastStatus = reporter.LastStatusCode();
            Note(errorCount);
            return false;  // no retry
        };
        return made;
    }();
};

// A part that states its own length, under the boundary "b".
std::string Part(const std::string& content) {
    return "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" +
           content + "\r\n";
}

TEST_F(MultipartSessionTest, FeedsThePartsAndStopsWhenTheStreamEnds) {
    // The answer has no Content-Length of its own: the closing connection ends the stream, and
    // that must count as a normal end, not as an error.
    TinyHttpServer server(
        {"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=b\r\n"
         "Connection: close\r\n\r\n" +
         Part("\xff\xd8one\xff\xd9") + Part("\xff\xd8two\xff\xd9")});
    Start("http://127.0.0.1:" + std::to_string(server.Port()) + "/tarn-cgi/mjpg/video.cgi");
    ASSERT_TRUE(runner.WaitUntil([&] { return endedCount == 1; }, 5s));
    EXPECT_EQ(startedCount, 1);
    EXPECT_EQ(errorCount, 0);
    EXPECT_EQ(frames, (std::vector<std::string>{"\xff\xd8one\xff\xd9", "\xff\xd8two\xff\xd9"}));
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the request begins with the given line.
    EXPECT_EQ(server.Requests().at(0).rfind("GET /tarn-cgi/mjpg/video.cgi HTTP/1.1\r\n", 0), 0u);
}

// A camera that sends parts without lengths, after a login round: the boundary comes from the
// final answer's header, whatever the case of its name and however it is quoted.
TEST_F(MultipartSessionTest, PartsWithoutLengthAreCutAtTheAnswersBoundary) {
    // Without a Content-Length the parser needs the boundary, here one with a blank in it that is
    // legible only if the quotes in the answer's header are respected.
    const std::string unsized = "--my b\r\ncontent-type: image/jpeg\r\n\r\n";
    TinyHttpServer server(
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
         "Content-Type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n\r\nno\r\n",
         "HTTP/1.0 200 OK\r\ncontent-type: multipart/x-mixed-replace;BOUNDARY=\"my b\"\r\n\r\n" + unsized +
             "\xff\xd8one\xff\xd9\r\n" + unsized + "not an image\r\n--my b--\r\n"});
    Start("http://127.0.0.1:" + std::to_string(server.Port()) + "/mjpg");
    ASSERT_TRUE(runner.WaitUntil([&] { return endedCount == 1; }, 5s));
    EXPECT_EQ(errorCount, 0);
    // The second part has no JPEG end marker, so only the delimiter "--my b--" can end it. The
    // "no" from the 401 answer's body must not turn up as a frame.
    EXPECT_EQ(frames, (std::vector<std::string>{"\xff\xd8one\xff\xd9", "not an image"}));
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_NE(server.Requests()[1].find("Authorization: Basic "), std::string::npos);
}

TEST_F(MultipartSessionTest, AnErrorStatusIsReported) {
    TinyHttpServer server({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
    Start("http://127.0.0.1:" + std::to_string(server.Port()) + "/nothing");
    // The error handler declines a retry, so the end follows the error; waiting for the end means
    // that both have been counted.
    ASSERT_TRUE(runner.WaitUntil([&] { return endedCount == 1; }, 5s));
    EXPECT_EQ(errorCount, 1);
    EXPECT_EQ(lastStatus, 404);
    EXPECT_TRUE(frames.empty());
}

struct ContentTypeCase {
    const char* name;
    std::string line;
    // Holds nullopt where the line yields no boundary, which is not the same as an empty one.
    std::optional<std::string> boundary;
};

// GoogleTest finds this by the argument's type and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const ContentTypeCase& c, std::ostream* out) { *out << c.name; }

class BoundaryOfTest : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(BoundaryOfTest, ReadsTheBoundaryParameter) {
    EXPECT_EQ(MultipartSession::BoundaryOf(GetParam().line), GetParam().boundary);
}

// A semicolon inside quotes does not end a value, so "a b;c" stays whole and charset="x;y" does
// not hide the boundary after it. Leading dashes are kept as announced. Names must match in full:
// neither "X-Content-Type" nor "xboundary" counts. The case names become test names, so they have
// to be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    HeaderLines, BoundaryOfTest,
    testing::Values(
        ContentTypeCase{"Plain", "Content-Type: multipart/x-mixed-replace; boundary=XYZ\r\n", "XYZ"},
        ContentTypeCase{"FFmpeg", "Content-Type: multipart/x-mixed-replace;boundary=ffmpeg\r\n", "ffmpeg"},
        ContentTypeCase{"LowerCaseNoBlank", "content-type:Multipart/X-Mixed-Replace;Boundary=b", "b"},
        ContentTypeCase{"Quoted", "Content-Type: multipart/x-mixed-replace; boundary=\"a b;c\"; x=1\r\n", "a b;c"},
        ContentTypeCase{"WithDashes", "Content-Type: multipart/x-mixed-replace; boundary=--myboundary\r\n",
                        "--myboundary"},
        ContentTypeCase{"OtherParameterFirst",
                        "Content-Type: multipart/x-mixed-replace; charset=\"x;y\"; boundary = XYZ ;q=1\r\n", "XYZ"},
        ContentTypeCase{"NoBoundary", "Content-Type: multipart/x-mixed-replace\r\n", std::nullopt},
        ContentTypeCase{"NotMultipart", "Content-Type: image/jpeg; boundary=XYZ\r\n", std::nullopt},
        ContentTypeCase{"OtherHeader", "X-Content-Type: multipart/mixed; boundary=XYZ\r\n", std::nullopt},
        ContentTypeCase{"UnendedQuote", "Content-Type: multipart/mixed; boundary=\"XYZ\r\n", std::nullopt},
        ContentTypeCase{"NamePrefix", "Content-Type: multipart/mixed; xboundary=XYZ\r\n", std::nullopt}),
    [](const testing::TestParamInfo<ContentTypeCase>& info) { return info.param.name; });

}  // namespace
