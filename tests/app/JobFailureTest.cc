/*
 * Checks how DescribeJobFailure turns a job's session errors, frame count and transport into one
 * sentence, or into nothing when the stream ran. A curl code or a status picks the words, the
 * frame count and the last action decide whether the stream failed, and the number of errors gives
 * the tries. The helpers that put words to a bare code or status are checked on their own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/JobFailure.h"

namespace {

using Action = SessionError::Action;

struct FailureCase {
    const char* name;
    std::vector<SessionError> errors;
    // With 0 frames the sentence starts with "no stream"; with 80 frames and a final GaveUp it
    // becomes "stream given up".
    uint64_t frames;
    // Matters for status 461, where the advice names the other transport: tcp leads to -s udp and
    // udp to -s tcp.
    const char* transport;
    std::optional<std::string> said;
};

TEST(DescribeJobFailureTest, SaysWhyInWordsOrNothingForAStreamThatRan) {
    // The curl code comes first, then the status; the one that doesn't apply is 0 here.
    const SessionError refused{7, 0, Action::Retry};
    const SessionError refusedGaveUp{7, 0, Action::GaveUp};
    const FailureCase cases[] = {
        {"frames, no errors", {}, 250, "tcp", std::nullopt},
        {"frames after a retry", {refused}, 250, "tcp", std::nullopt},
        {"nothing at all", {}, 0, "tcp", "no frame received"},
        {"refused three times",
         {refused, refused, refusedGaveUp},
         0,
         "tcp",
         "no stream: Couldn't connect to server (3 tries)"},
        {"still retrying at the end", {refused}, 0, "tcp", "no stream: Couldn't connect to server (1 try)"},
        {"given up after frames",
         {{56, 0, Action::Retry}, {56, 0, Action::Retry}, {56, 0, Action::GaveUp}},
         80,
         "tcp",
         "stream given up: Failure when receiving data from the peer (3 tries)"},
        {"wrong password",
         {{0, 401, Action::Stopped}},
         0,
         "tcp",
         "no stream: login refused (401): check -U/-P or VIDSONDE_PASSWORD"},
        {"no TCP",
         {{0, 461, Action::Stopped}},
         0,
         "tcp",
         "no stream: camera answered 461 Unsupported transport: it does not offer RTP over TCP, try -s udp"},
        {"no UDP",
         {{0, 461, Action::Stopped}},
         0,
         "udp",
         "no stream: camera answered 461 Unsupported transport: it does not offer RTP over UDP, try -s tcp"},
        {"bad request", {{0, 400, Action::Stopped}}, 0, "tcp", "no stream: camera answered 400 Bad Request"},
        {"unknown status", {{0, 299, Action::Stopped}}, 0, "tcp", "no stream: camera answered 299"},
    };
    for (const FailureCase& c : cases) {
        // The row's name goes into the failure message, since all rows share this one line.
        EXPECT_EQ(DescribeJobFailure(c.errors, c.frames, c.transport), c.said) << c.name;
    }
}

TEST(DescribeJobFailureTest, CodesCarryTheirWords) {
    EXPECT_EQ(CurlCodeWords(7), "7 (Couldn't connect to server)");
    EXPECT_EQ(CurlCodeWords(28), "28 (Timeout was reached)");
    EXPECT_EQ(StatusWords(401), "401 (Unauthorized)");
    EXPECT_EQ(StatusWords(461), "461 (Unsupported transport)");
    // A status without known words stands as the bare number, with no empty brackets.
    EXPECT_EQ(StatusWords(299), "299");
}

}  // namespace
