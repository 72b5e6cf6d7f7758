#include "session/RtspRoundTrips.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace {

timespec Ms(long ms) { return timespec{100 + ms / 1000, (ms % 1000) * 1000000}; }

/// One request out at `sentMs` and its transfer ended at `doneMs`.
void Exchange(RtspRoundTrips& trips, long request, long sentMs, long doneMs, bool answered = true) {
    trips.Sent(request, Ms(sentMs));
    trips.Done(request, answered, Ms(doneMs));
}

TEST(RtspRoundTripsTest, EachRequestFromSentToAnswered) {
    RtspRoundTrips trips;
    EXPECT_EQ(trips.Last().describeUs, -1);
    trips.BeginSetUp();
    Exchange(trips, CURL_RTSPREQ_OPTIONS, 0, 4);
    Exchange(trips, CURL_RTSPREQ_DESCRIBE, 4, 16);
    // Before PLAY is answered the set-up under way is what there is.
    EXPECT_EQ(trips.Last().describeUs, 12000);
    EXPECT_EQ(trips.Last().setupUs, -1);
    Exchange(trips, CURL_RTSPREQ_SETUP, 16, 19);
    Exchange(trips, CURL_RTSPREQ_PLAY, 19, 1024);
    EXPECT_EQ(trips.Last().describeUs, 12000);
    EXPECT_EQ(trips.Last().setupUs, 3000);
    EXPECT_EQ(trips.Last().playUs, 1005000);
}

TEST(RtspRoundTripsTest, AFailedSetUpLeavesTheLastOneThatPlayed) {
    RtspRoundTrips trips;
    trips.BeginSetUp();
    Exchange(trips, CURL_RTSPREQ_DESCRIBE, 0, 10);
    Exchange(trips, CURL_RTSPREQ_SETUP, 10, 12);
    Exchange(trips, CURL_RTSPREQ_PLAY, 12, 15);
    // Keep-alives and reads between are no set-up requests.
    Exchange(trips, CURL_RTSPREQ_RECEIVE, 15, 900);
    Exchange(trips, CURL_RTSPREQ_OPTIONS, 900, 901);
    // A reconnection whose DESCRIBE gets no answer (the camera is gone).
    trips.BeginSetUp();
    Exchange(trips, CURL_RTSPREQ_DESCRIBE, 2000, 5000, false);
    EXPECT_EQ(trips.Last().describeUs, 10000);
    EXPECT_EQ(trips.Last().setupUs, 2000);
    EXPECT_EQ(trips.Last().playUs, 3000);
}

TEST(RtspRoundTripsTest, AnEndOfAnotherRequestIsNoAnswer) {
    RtspRoundTrips trips;
    trips.BeginSetUp();
    trips.Sent(CURL_RTSPREQ_DESCRIBE, Ms(0));
    trips.Done(CURL_RTSPREQ_RECEIVE, true, Ms(7));
    trips.Done(CURL_RTSPREQ_DESCRIBE, true, Ms(9));
    EXPECT_EQ(trips.Last().describeUs, 9000);
    // Only the first end of a request counts.
    trips.Done(CURL_RTSPREQ_DESCRIBE, true, Ms(50));
    EXPECT_EQ(trips.Last().describeUs, 9000);
}

}  // namespace
