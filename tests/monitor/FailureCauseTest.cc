#include <gtest/gtest.h>

#include "monitor/FailureCause.h"

namespace {

struct FailureCase {
    int curlCode;  // libcurl's numbers, written out so that a wrong CURLE_ name in the code shows
    long status;
    bool keepAlive;
    OutageCause expected;
};

TEST(CauseOfFailureTest, EveryCurlCodeAndStatusClass) {
    const FailureCase cases[] = {
        // Failing answers.
        {0, 401, false, OutageCause::Login},
        {0, 403, false, OutageCause::Login},
        {0, 300, false, OutageCause::Refused},
        {0, 302, false, OutageCause::Refused},
        {0, 400, false, OutageCause::Refused},
        {0, 404, false, OutageCause::Refused},
        {0, 407, false, OutageCause::Refused},
        {0, 454, false, OutageCause::Refused},
        {0, 461, false, OutageCause::Refused},
        {0, 500, false, OutageCause::Refused},
        {0, 503, false, OutageCause::Refused},
        // A completed transfer without a failing answer: the camera ended the stream.
        {0, 200, false, OutageCause::Closed},
        {0, 0, false, OutageCause::Closed},
        // The camera could not be reached.
        {5, 0, false, OutageCause::Unreachable},
        {6, 0, false, OutageCause::Unreachable},
        {7, 0, false, OutageCause::Unreachable},
        {28, 0, false, OutageCause::Unreachable},
        // The connection was made, then closed or reset.
        {52, 0, false, OutageCause::Closed},
        {55, 0, false, OutageCause::Closed},
        {56, 0, false, OutageCause::Closed},
        {18, 0, false, OutageCause::Closed},
        {8, 0, false, OutageCause::Closed},
        // Anything else libcurl reports: TLS failure, RTSP CSeq and session mismatch, out of memory.
        {35, 0, false, OutageCause::Closed},
        {85, 0, false, OutageCause::Closed},
        {86, 0, false, OutageCause::Closed},
        {27, 0, false, OutageCause::Closed},
        {7, 200, false, OutageCause::Unreachable},
        // A failing keep-alive, whatever the answer or the error.
        {0, 401, true, OutageCause::KeepAlive},
        {0, 454, true, OutageCause::KeepAlive},
        {0, 200, true, OutageCause::KeepAlive},
        {28, 0, true, OutageCause::KeepAlive},
        {7, 0, true, OutageCause::KeepAlive},
        {56, 0, true, OutageCause::KeepAlive},
        {85, 0, true, OutageCause::KeepAlive},
    };
    for (const FailureCase& c : cases) {
        EXPECT_EQ(CauseOfFailure(c.curlCode, c.status, c.keepAlive), c.expected)
            << "curl " << c.curlCode << ", status " << c.status << (c.keepAlive ? ", keep-alive" : "");
    }
}

TEST(CauseOfSilenceTest, ByWhatCameSinceTheStart) {
    const struct {
        uint64_t packets;
        uint64_t frames;
        bool bye;
        OutageCause expected;
    } cases[] = {
        {0, 0, false, OutageCause::NoMedia},
        {1, 0, false, OutageCause::NoFrames},
        {5000, 0, false, OutageCause::NoFrames},
        {1, 1, false, OutageCause::Stalled},
        {5000, 100, false, OutageCause::Stalled},
        // Over HTTP frames come without packets being counted.
        {0, 3, false, OutageCause::Stalled},
        // The camera said BYE: it ended the stream, whatever came before.
        {5000, 100, true, OutageCause::Closed},
        {0, 0, true, OutageCause::Closed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CauseOfSilence(c.packets, c.frames, c.bye), c.expected)
            << c.packets << " packets, " << c.frames << " frames" << (c.bye ? ", BYE" : "");
    }
}

}  // namespace
