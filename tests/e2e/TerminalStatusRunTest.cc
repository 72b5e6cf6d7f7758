// What a person at a terminal sees while a run goes on: a line when a stream plays, and a status
// line drawn over itself about once a second, wiped before any other text. A script reading a
// pipe gets the lines and never the status.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/ChildProcess.h"
#include "support/RunOutput.h"
#include "support/SplitRun.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPath = "/tarn-media/media.amp?audio=0&videocodec=h264";

// The status lines drawn in `text`, each checked to be left by a carriage return (a redraw or
// the wipe), never by other text on the same line.
std::vector<std::string> StatusLines(const std::string& text, std::vector<std::string>& mixed) {
    std::vector<std::string> lines;
    for (size_t at = text.find("\rplaying "); at != std::string::npos; at = text.find("\rplaying ", at + 1)) {
        const size_t end = text.find_first_of("\r\n", at + 1);
        const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        lines.push_back(line);
        if (end == std::string::npos || text[end] != '\r') mixed.push_back(line);
    }
    return lines;
}

TEST(TerminalStatusRun, StatusLineOnATerminalAndNotInAPipe) {
    TestCam camera;
    const std::string port = std::to_string(camera.rtspPort());
    const std::string url = "rtsp://127.0.0.1:" + port + kPath;

    ChildProcess terminal(VidsondeArgs({"-x", port, "-E", "5", "127.0.0.1"}), "", ChildProcess::Input::TerminalForAll);
    ASSERT_EQ(terminal.Wait(30s), 0) << terminal.Output();
    const std::string& shown = terminal.Output();
    std::vector<std::string> mixed;
    const std::vector<std::string> statuses = StatusLines(shown, mixed);
    // About once a second over 5 s; a loaded machine may skip a refresh or two.
    EXPECT_GE(statuses.size(), 2u) << shown;
    EXPECT_TRUE(mixed.empty()) << "status line not wiped before other text: " << mixed.front();
    static const std::regex status(R"(^playing [01]/1  \d+ fps  lost 0  restarts 0  0:0[0-5]/0:05 *$)");
    for (const std::string& line : statuses) EXPECT_TRUE(std::regex_match(line, status)) << line;
    // Once the stream plays, the status says so.
    EXPECT_NE(shown.find("\rplaying 1/1  "), std::string::npos) << shown;
    EXPECT_EQ(Count(shown, "vidsonde: playing " + url + " H.264"), 1) << shown;
    // The table follows on clean lines (the terminal ends them with CR LF).
    ASSERT_EQ(ReportRows(std::regex_replace(shown, std::regex("\r\n"), "\n")).size(), 1u) << shown;

    const SplitRun piped = RunVidsondeSplit({"-x", port, "-E", "3", "127.0.0.1"}, 30s);
    ASSERT_EQ(piped.status, 0) << piped.out << piped.err;
    EXPECT_EQ(Count(piped.out + piped.err, "fps  lost"), 0) << piped.err;
    EXPECT_EQ(Count(piped.out + piped.err, "\r"), 0) << piped.err;
    // The playing line is for scripts as well as people: on standard error, once.
    static const std::regex playing(R"(^vidsonde: playing rtsp://127\.0\.0\.1:\d+/\S+ H\.264( \d+x\d+)? over TCP$)");
    EXPECT_EQ(CountLines(piped.err, playing), 1) << piped.err;
    EXPECT_EQ(Count(piped.out, "vidsonde: playing"), 0) << piped.out;
}

}  // namespace
