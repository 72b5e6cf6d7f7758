// The test camera's streams over each transport: interleaved, UDP unicast and multicast,
// sessions and RTCP.
// Checked from the outside with libcurl: other end-to-end tests rely on the camera.

#include <gtest/gtest.h>

#include "e2e/TestCamSupport.h"

namespace {

using namespace testcam_test;

// Frame rate shows exactly in the RTP time stamps, the key frame interval in the distance
// between IDR pictures and the JPEG size in the RTP/JPEG header (units of 8 pixels).
TEST_F(TestCamTest, InterleavedStreamHonoursQueryParameters) {
    struct Case {
        const char* query;
        uint8_t payloadType;
        uint32_t timestampStep;
        int keyFrameInterval;  // 0: not checked
        int width, height;     // 0: not checked
    };
    const Case cases[] = {
        {"videocodec=h264&resolution=320x240&fps=10&videokeyframeinterval=4&videobitrate=300", 96, 9000, 4, 0, 0},
        {"videocodec=h264&resolution=160x120&fps=50/2", 96, 3600, 25, 0, 0},
        {"videocodec=jpeg&resolution=320x240&fps=5&compression=50", 26, 18000, 0, 320, 240},
    };
    TestCam cam;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        RtspClient client(cam.RtspUrl(c.query));
        ASSERT_NO_FATAL_FAILURE(client.Start());
        // Enough for two IDR pictures of the longest interval above.
        const size_t frames = c.keyFrameInterval ? 2 * c.keyFrameInterval + 2 : 4;
        const auto enoughFrames = [&] {
            std::set<uint32_t> seen;
            for (const auto& p : client.Rtp()) seen.insert(p.timestamp);
            return seen.size() > frames;
        };
        ASSERT_TRUE(client.ReceiveUntil(enoughFrames));
        std::vector<uint32_t> timestamps;
        std::vector<size_t> idrFrames;
        for (const auto& p : client.Rtp()) {
            ASSERT_EQ(p.payloadType, c.payloadType);
            if (timestamps.empty() || timestamps.back() != p.timestamp) timestamps.push_back(p.timestamp);
            if (StartsIdr(p.payload) && (idrFrames.empty() || idrFrames.back() != timestamps.size() - 1))
                idrFrames.push_back(timestamps.size() - 1);
            if (c.width) {
                // RTP/JPEG header: width and height in units of 8 pixels at offsets 6 and 7.
                ByteReader jpegHeader(p.payload);
                uint8_t width = 0;
                uint8_t height = 0;
                ASSERT_TRUE(jpegHeader.PeekAt(6, width) && jpegHeader.PeekAt(7, height));
                EXPECT_EQ(width * 8, c.width);
                EXPECT_EQ(height * 8, c.height);
            }
        }
        for (size_t i = 1; i < timestamps.size(); ++i)
            EXPECT_EQ(timestamps[i] - timestamps[i - 1], c.timestampStep) << "frame " << i;
        if (c.keyFrameInterval) {
            ASSERT_GE(idrFrames.size(), 2u);
            for (size_t i = 1; i < idrFrames.size(); ++i)
                EXPECT_EQ(idrFrames[i] - idrFrames[i - 1], static_cast<size_t>(c.keyFrameInterval));
        }
        EXPECT_EQ(client.Teardown(), CURLE_OK);
    }
    EXPECT_TRUE(cam.WaitForSessions(3, 3, 3s)) << cam.Output();
}

TEST_F(TestCamTest, UdpUnicastDeliversToClientPorts) {
    TestCam cam;
    UdpPair udp;
    ASSERT_NE(udp.RtpPort(), 0);
    RtspClient client(cam.RtspUrl("resolution=320x240"));
    ASSERT_NO_FATAL_FAILURE(client.Start("RTP/AVP;unicast;client_port=" + udp.ClientPorts()));
    const auto packets = udp.Receive(20, kReceiveTimeout);
    ASSERT_GE(packets.size(), 20u);
    EXPECT_EQ(packets.front().payloadType, 96);
    EXPECT_TRUE(MissingSequences(packets).empty());
    EXPECT_EQ(client.Teardown(), CURLE_OK);
    EXPECT_TRUE(cam.WaitForSessions(1, 1, 3s)) << cam.Output();
}

TEST_F(TestCamTest, SessionLinesCountConcurrentStreams) {
    constexpr int kClients = 3;
    TestCam cam;
    {
        std::vector<std::unique_ptr<RtspClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<RtspClient>(cam.RtspUrl()));
            ASSERT_NO_FATAL_FAILURE(clients.back()->Start());
        }
        EXPECT_TRUE(cam.WaitForSessions(kClients, 0, 3s));
        EXPECT_EQ(cam.SessionsEnded(), 0);
        // Clients that go away without TEARDOWN end their sessions too.
    }
    EXPECT_TRUE(cam.WaitForSessions(kClients, kClients, 5s)) << cam.Output();
    EXPECT_EQ(cam.SessionsStarted(), kClients);
}

TEST_F(TestCamTest, UdpSessionExpiresAfterAnnouncedTimeout) {
    TestCam cam({"--session-timeout", "2"});
    UdpPair udp;
    ASSERT_NE(udp.RtpPort(), 0);
    RtspClient client(cam.RtspUrl("resolution=160x120"));
    ASSERT_NO_FATAL_FAILURE(client.Start("RTP/AVP;unicast;client_port=" + udp.ClientPorts()));
    EXPECT_NE(client.Header("Session").find(";timeout=2"), std::string::npos) << client.Header("Session");
    const auto played = Clock::now();
    ASSERT_TRUE(cam.WaitForSessions(1, 1, 6s)) << cam.Output();
    EXPECT_GT(Clock::now() - played, 1s);
    // The connection stays open; only the media stops.
    udp.Receive(1000, 300ms);
    EXPECT_TRUE(udp.Receive(1, 500ms).empty());
}

TEST_F(TestCamTest, MulticastReachesAClientInAnotherNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    MulticastNamespaces namespaces("vst");
    ASSERT_TRUE(namespaces.ok);
    TestCam::Options options;
    options.bind = MulticastNamespaces::kCameraAddress;
    options.prefix = {"ip", "netns", "exec", namespaces.camera};
    options.args = {"--multicast-iface", MulticastNamespaces::kCameraInterface};
    TestCam cam(options);

    // The client runs on a thread of its own that moves into the client namespace; sockets it
    // opens afterwards live there.
    std::string transport;
    std::vector<RtpPacket> packets;
    std::string failure;
    std::thread worker([&] {
        const std::string path = "/run/netns/" + namespaces.client;
        const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            failure = "cannot enter " + path;
            if (ns >= 0) close(ns);
            return;
        }
        close(ns);
        RtspClient rtsp(cam.RtspUrl());
        if (rtsp.Describe() != CURLE_OK || rtsp.Setup("RTP/AVP;multicast") != CURLE_OK || rtsp.Status() != 200) {
            failure = "SETUP failed with status " + std::to_string(rtsp.Status());
            return;
        }
        transport = rtsp.Header("Transport");
        char group[64] = {};
        int port = 0;
        const size_t destination = transport.find("destination=");
        const size_t ports = transport.find(";port=");
        if (destination == std::string::npos || ports == std::string::npos ||
            std::sscanf(transport.c_str() + destination, "destination=%63[0-9.]", group) != 1 ||
            std::sscanf(transport.c_str() + ports, ";port=%d", &port) != 1) {
            failure = "no group in Transport: " + transport;
            return;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port));
        ip_mreq join{};
        inet_pton(AF_INET, group, &join.imr_multiaddr);
        inet_pton(AF_INET, MulticastNamespaces::kClientAddress, &join.imr_interface);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
            failure = "cannot join " + std::string(group);
        } else if (rtsp.Play() != CURLE_OK || rtsp.Status() != 200) {
            failure = "PLAY failed";
        } else {
            packets = UdpPair::ReceiveOn(fd, 20, kReceiveTimeout);
            rtsp.Teardown();
        }
        close(fd);
    });
    worker.join();
    ASSERT_TRUE(failure.empty()) << failure << "\n" << cam.Output();
    EXPECT_NE(transport.find("multicast"), std::string::npos) << transport;
    ASSERT_GE(packets.size(), 20u);
    EXPECT_EQ(packets.front().payloadType, 96);
}

// Camera habits: each switch is checked on the wire, with libcurl and the readers above.

TEST_F(TestCamTest, InterleavedBaseAnswersAndUsesItsOwnChannels) {
    TestCam cam({"--interleaved-base", "20", "--log-rtcp"});
    RtspClient client(cam.RtspUrl("resolution=160x120"));
    ASSERT_NO_FATAL_FAILURE(client.Start("RTP/AVP/TCP;unicast;interleaved=0-1"));
    EXPECT_NE(client.SetupAnswer().find("interleaved=20-21"), std::string::npos) << client.SetupAnswer();
    ASSERT_EQ(client.RtpChannel(), 20);
    ASSERT_TRUE(client.ReceiveRtp(20));
    EXPECT_EQ(client.ChannelFrames().count(0), 0u);
    // The camera reads the client's RTCP on 21 as well.
    const auto report = CompoundReceiverReport(0x5A5A5A5A, {client.Rtp().front().ssrc, 0, 0, 1, 0, 0, 0});
    ASSERT_TRUE(client.SendInterleaved(21, report));
    EXPECT_TRUE(cam.WaitForLine("testcam: rr session=" + client.SessionId() + " ", 3s)) << cam.Output();
}

// Over TCP and UDP, sessions that send nothing are dropped after the time-out with their
// connection; a GET_PARAMETER or an RTCP report from the client keeps a session alive.
TEST_F(TestCamTest, StrictLivenessDropsOnlySilentSessions) {
    enum class KeepAlive { None, GetParameter, Rtcp };
    struct Case {
        const char* name;
        bool udp;
        KeepAlive keepAlive;
    };
    const Case cases[] = {
        {"tcp silent", false, KeepAlive::None},
        {"tcp GET_PARAMETER", false, KeepAlive::GetParameter},
        {"tcp RTCP", false, KeepAlive::Rtcp},
        {"udp silent", true, KeepAlive::None},
        {"udp GET_PARAMETER", true, KeepAlive::GetParameter},
        {"udp RTCP", true, KeepAlive::Rtcp},
    };
    constexpr auto kWatch = 4500ms;  // more than twice the time-out
    constexpr auto kKeepAliveEvery = 700ms;
    struct Outcome {
        std::string failure;
        bool closed = false;
        size_t lateRtp = 0;        // RTP packets in the last second of the watch
        size_t endedLines = 0;     // at the end of the watch, before the client goes away
        long keepAliveStatus = 0;  // of the last GET_PARAMETER
    };
    TestCam cam({"--strict-liveness", "--session-timeout", "2"});
    RtspClient options(cam.RtspUrl());
    ASSERT_EQ(options.Options(), CURLE_OK);
    EXPECT_NE(options.Header("Public").find("GET_PARAMETER"), std::string::npos) << options.Header("Public");
    std::vector<Outcome> outcomes(std::size(cases));
    std::vector<std::thread> workers;
    for (size_t i = 0; i < std::size(cases); ++i) {
        workers.emplace_back([&, i] {
            const Case& c = cases[i];
            Outcome& out = outcomes[i];
            UdpPair udp;
            RtspClient client(cam.RtspUrl("resolution=160x120"));
            const std::string transport =
                c.udp ? "RTP/AVP;unicast;client_port=" + udp.ClientPorts() : "RTP/AVP/TCP;unicast;interleaved=0-1";
            if (client.Describe() != CURLE_OK || client.Setup(transport) != CURLE_OK || client.Status() != 200 ||
                client.Play() != CURLE_OK || client.Status() != 200) {
                out.failure = "could not start: status " + std::to_string(client.Status());
                return;
            }
            int serverRtcp = 0;
            const size_t ports = client.SetupAnswer().find("server_port=");
            if (ports != std::string::npos)
                std::sscanf(client.SetupAnswer().c_str() + ports, "server_port=%*d-%d", &serverRtcp);
            const auto report = CompoundReceiverReport(0x10000 + static_cast<uint32_t>(i), {});
            const auto start = Clock::now();
            auto nextKeepAlive = start + kKeepAliveEvery;
            std::vector<RtpPacket> udpRtp;
            while (Clock::now() - start < kWatch) {
                if (c.keepAlive != KeepAlive::None && Clock::now() >= nextKeepAlive) {
                    nextKeepAlive += kKeepAliveEvery;
                    if (c.keepAlive == KeepAlive::GetParameter)
                        out.keepAliveStatus = client.GetParameter() == CURLE_OK ? client.Status() : -1;
                    else if (c.udp)
                        udp.SendRtcp(serverRtcp, report);
                    else
                        client.SendInterleaved(static_cast<uint8_t>(client.RtpChannel() + 1), report);
                }
                if (c.udp) {
                    for (auto& packet : udp.Receive(1000, 100ms)) udpRtp.push_back(std::move(packet));
                    out.closed = client.ConnectionClosed();
                } else if (out.closed) {
                    std::this_thread::sleep_for(100ms);  // a RECEIVE now would open a new connection
                } else {
                    out.closed = !client.ReceiveRtp(client.Rtp().size() + 1, 1s);
                }
            }
            const auto& packets = c.udp ? udpRtp : client.Rtp();
            out.lateRtp = std::count_if(packets.begin(), packets.end(),
                                        [&](const RtpPacket& p) { return p.arrival > start + kWatch - 1s; });
            out.endedLines = cam.Lines("testcam: session ended " + client.SessionId()).size();
        });
    }
    for (auto& worker : workers) worker.join();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Outcome& out = outcomes[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(out.failure.empty()) << out.failure;
        const bool kept = c.keepAlive != KeepAlive::None;
        EXPECT_EQ(out.closed, !kept);
        EXPECT_EQ(out.lateRtp > 0, kept) << out.lateRtp;
        EXPECT_EQ(out.endedLines, kept ? 0u : 1u) << cam.Output();
        if (c.keepAlive == KeepAlive::GetParameter) {
            EXPECT_EQ(out.keepAliveStatus, 200);
        }
    }
}

TEST_F(TestCamTest, LogRtcpPrintsEachReceiverReportBlock) {
    struct Case {
        const char* name;
        bool udp;
        ReportBlock block;
        const char* expected;  // after "testcam: rr session=ID "
    };
    const Case cases[] = {
        {"tcp",
         false,
         {0x01020304, 12, 345, 0x00012345, 77, 0xABCDEF01, 999},
         "ssrc=0x01020304 fraction=12 lost=345 highest=74565 jitter=77 lsr=0xabcdef01 dlsr=999"},
        // Cumulative loss is signed: duplicates can make it negative.
        {"udp",
         true,
         {0xFEDCBA98, 255, -3, 0xFFFFFFFF, 0, 0, 65536},
         "ssrc=0xfedcba98 fraction=255 lost=-3 highest=4294967295 jitter=0 lsr=0x00000000 dlsr=65536"},
    };
    TestCam cam({"--log-rtcp"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpPair udp;
        RtspClient client(cam.RtspUrl("resolution=160x120"));
        ASSERT_NO_FATAL_FAILURE(client.Start(c.udp ? "RTP/AVP;unicast;client_port=" + udp.ClientPorts()
                                                   : "RTP/AVP/TCP;unicast;interleaved=0-1"));
        const auto report = CompoundReceiverReport(0x77777777, c.block);
        if (c.udp) {
            int serverRtcp = 0;
            const size_t ports = client.SetupAnswer().find("server_port=");
            ASSERT_NE(ports, std::string::npos) << client.SetupAnswer();
            ASSERT_EQ(std::sscanf(client.SetupAnswer().c_str() + ports, "server_port=%*d-%d", &serverRtcp), 1);
            ASSERT_TRUE(udp.SendRtcp(serverRtcp, report));
        } else {
            ASSERT_TRUE(client.ReceiveRtp(1));
            ASSERT_TRUE(client.SendInterleaved(1, report));
        }
        const std::string line = "testcam: rr session=" + client.SessionId() + " " + c.expected;
        EXPECT_TRUE(cam.WaitForLine(line, 3s)) << cam.Output();
        EXPECT_EQ(cam.Lines(line), std::vector<std::string>{line});
    }
}

}  // namespace
