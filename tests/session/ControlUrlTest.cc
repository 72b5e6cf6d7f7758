/*
 * Joins control values to base URLs through JoinControlUrl and compares each result with the
 * expected text. One parameterised test runs over a table of rows, and a failure prints the row's
 * base and control.
 */
#include "session/ControlUrl.h"

#include <gtest/gtest.h>

namespace {

struct JoinCase {
    const char* base;
    const char* control;
    const char* joined;
};

class ControlUrlJoinTest : public testing::TestWithParam<JoinCase> {};

TEST_P(ControlUrlJoinTest, JoinsAsCommonClientsDo) {
    const JoinCase& c = GetParam();
    EXPECT_EQ(JoinControlUrl(c.base, c.control, "rtsp://10.0.0.1/live?x=1"), c.joined)
        << "base " << c.base << ", control " << c.control;
}

INSTANTIATE_TEST_SUITE_P(
    Controls, ControlUrlJoinTest,
    testing::Values(JoinCase{"rtsp://h/m/", "stream=0", "rtsp://h/m/stream=0"},
                    JoinCase{"rtsp://h/m", "stream=0", "rtsp://h/m/stream=0"},
                    JoinCase{"rtsp://h/m/", "/stream=0", "rtsp://h/m/stream=0"},
                    JoinCase{"rtsp://h/m//", "//track1", "rtsp://h/m/track1"},
                    JoinCase{"rtsp://h/m/", "rtsp://other:8554/x", "rtsp://other:8554/x"},
                    JoinCase{"rtsp://h/m/", "RTSP://other/x", "RTSP://other/x"},
                    JoinCase{"rtsp://h/m", "*", "rtsp://h/m"}, JoinCase{"rtsp://h/m", "", "rtsp://h/m"},
                    // A query string stays where it is; the control follows it.
                    JoinCase{"rtsp://h/media.amp?videocodec=h264", "trackID=1",
                             "rtsp://h/media.amp?videocodec=h264/trackID=1"},
                    JoinCase{"rtsp://h:554", "track1", "rtsp://h:554/track1"},
                    // A base without scheme takes the request's.
                    JoinCase{"h/m/", "track1", "rtsp://h/m/track1"}, JoinCase{"/h/m", "*", "rtsp://h/m"},
                    // A base that is a scheme and nothing more keeps its "//".
                    JoinCase{"rtsp://", "stream=0", "rtsp:///stream=0"}, JoinCase{"/", "track1", "rtsp:///track1"}));

}  // namespace
