// The test camera's fault switches: lost packets, stalls, closed connections, error answers,
// refusals.
// Checked from the outside with libcurl: other end-to-end tests rely on the camera.

#include <gtest/gtest.h>

#include "e2e/TestCamSupport.h"

namespace {

using namespace testcam_test;

// Checks that each fault switch makes the camera misbehave in just the intended way, as seen by a
// client. Packet loss is read from gaps in the RTP sequence numbers, stalls and closed connections
// from arrival and wall-clock times, and error answers from status codes. The time limits are
// loose on both sides, so a slow machine does not fail them.
TEST_F(TestCamTest, DropEveryLosesExactlyEveryNthPacket) {
    constexpr int kEvery = 5;
    TestCam cam({"--drop-every", std::to_string(kEvery)});
    RtspClient client(cam.RtspUrl("resolution=320x240"));
    ASSERT_NO_FATAL_FAILURE(client.Start());
    // With one packet in five lost, 60 received packets span about 75 sequence numbers, well over
    // the five gaps required below.
    ASSERT_TRUE(client.ReceiveRtp(60));
    const auto missing = MissingSequences(client.Rtp());
    ASSERT_GE(missing.size(), 5u);
    // The cast keeps the distance right when sequence numbers wrap: from 65533 to 2 is -65531,
    // which becomes 5 in 16 bits.
    for (size_t i = 1; i < missing.size(); ++i) EXPECT_EQ(static_cast<uint16_t>(missing[i] - missing[i - 1]), kEvery);
}

TEST_F(TestCamTest, StallStopsMediaOnAnOpenConnectionThenResumes) {
    TestCam cam({"--stall-after", "1", "--stall-for", "1.5"});
    RtspClient client(cam.RtspUrl("resolution=160x120"));
    ASSERT_NO_FATAL_FAILURE(client.Start());
    // Until a packet arrives well after the silence; each RECEIVE waits through the stall.
    ASSERT_TRUE(WaitFor(
        [&] {
            // Asks for one packet more than already held. A failure ends the wait, and the time
            // span check below then decides.
            if (!client.ReceiveRtp(client.Rtp().size() + 1)) return true;
            return client.Rtp().back().arrival - client.Rtp().front().arrival > 3s;
        },
        8s));
    const auto& packets = client.Rtp();
    Clock::duration longestSilence{};
    for (size_t i = 1; i < packets.size(); ++i)
        longestSilence = std::max(longestSilence, packets[i].arrival - packets[i - 1].arrival);
    EXPECT_GT(longestSilence, 1s);
    EXPECT_LT(longestSilence, 3s);
    // The stall should be over about 2.5 s after the start (1 s of media, 1.5 s of silence), so a
    // packet beyond 3 s proves that media came back.
    EXPECT_GT(packets.back().arrival - packets.front().arrival, 3s) << "media did not resume";
    // A stall must not look like packet loss: the sequence numbers go on without a gap.
    EXPECT_TRUE(MissingSequences(packets).empty());
}

TEST_F(TestCamTest, CloseAfterEndsTheConnection) {
    TestCam cam({"--close-after", "1.5"});
    const auto opened = Clock::now();
    RtspClient client(cam.RtspUrl("resolution=160x120"));
    ASSERT_NO_FATAL_FAILURE(client.Start());
    // Far more packets than can arrive in time, so the call must fail. The limit of 4 s below
    // tells a closed connection from the 6 s timeout.
    EXPECT_FALSE(client.ReceiveRtp(100000, 6s));
    const auto closedAfter = Clock::now() - opened;
    EXPECT_GT(closedAfter, 1s);
    EXPECT_LT(closedAfter, 4s);
    EXPECT_FALSE(client.Rtp().empty());
    EXPECT_TRUE(cam.WaitForSessions(1, 1, 3s)) << cam.Output();
}

TEST_F(TestCamTest, StatusSwitchesAnswerWithTheGivenCode) {
    {
        TestCam cam({"--describe-status", "404"});
        RtspClient client(cam.RtspUrl());
        // Only DESCRIBE is to fail with this switch, while --status below applies to OPTIONS,
        // DESCRIBE and HTTP alike.
        ASSERT_EQ(client.Options(), CURLE_OK);
        EXPECT_EQ(client.Status(), 200);
        ASSERT_EQ(client.Describe(), CURLE_OK);
        EXPECT_EQ(client.Status(), 404);
    }
    {
        TestCam cam({"--status", "500"});
        RtspClient client(cam.RtspUrl());
        ASSERT_EQ(client.Options(), CURLE_OK);
        EXPECT_EQ(client.Status(), 500);
        RtspClient again(cam.RtspUrl());
        ASSERT_EQ(again.Describe(), CURLE_OK);
        EXPECT_EQ(again.Status(), 500);
        EXPECT_EQ(FetchMjpeg(cam.MjpegUrl(), 1).status, 500);
        EXPECT_EQ(cam.SessionsStarted(), 0);
    }
}

TEST_F(TestCamTest, RefuseHangsUpOnEveryClient) {
    TestCam cam({"--refuse"});
    for (int i = 0; i < 2; ++i) {  // the camera stays up after hanging up
        RtspClient client(cam.RtspUrl());
        // No status is compared, because a connection that is hung up gives no answer, only a
        // transfer error.
        EXPECT_NE(client.Options(), CURLE_OK);
        EXPECT_NE(FetchMjpeg(cam.MjpegUrl(), 1).code, CURLE_OK);
    }
    EXPECT_EQ(cam.SessionsStarted(), 0);
}

}  // namespace
