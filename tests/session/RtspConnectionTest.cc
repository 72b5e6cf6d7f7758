/*
 * Drives an RtspConnection over a Unix socket pair, so no network or camera is needed. The fixture
 * gives one end to the connection and writes the camera's bytes into the other. Two outputs are
 * then checked: the text the connection sends, gathered by Read, and its callbacks, which
 * RecordingOwner turns into lines and Events fetches. The connection is touched only inside
 * RunOnLoop, while socket work and waiting stay on the test's own thread.
 */
#include "session/RtspConnection.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "support/LoopRunner.h"

namespace {

using namespace std::chrono_literals;

/// What the connection reported, in order, one line each.
class RecordingOwner : public RtspConnection::Owner {
public:
    // Keeps the channel and size but not the payload: four bytes on channel 0 become "frame 0 4".
    void OnConnectionFrame(uint8_t channel, std::span<const uint8_t> packet, const timespec&) override {
        events.push_back("frame " + std::to_string(channel) + " " + std::to_string(packet.size()));
    }
    void OnAnswer(const RtspRequest& request, const RtspMessage& answer) override {
        events.push_back("answer " + request.method + " " + std::to_string(request.cseq) + " " +
                         std::to_string(answer.status));
    }
    void OnNoAnswer(const RtspRequest& request) override { events.push_back("no answer " + request.method); }
    void OnConnectionLost(int curlCode) override { events.push_back("lost " + std::to_string(curlCode)); }
    std::vector<std::string> events;
};

/// A connection on one end of a socket pair; the test plays the camera on the other.
class RtspConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        runner.Start();
        runner.RunOnLoop([&] {
            // Numbering starts at the 5 given here, so the first request carries CSeq 5 and the
            // next CSeq 6. The fixture gives ends[0] away with this call and never closes it
            // itself.
            connection = std::make_unique<RtspConnection>(&thread, &owner, ends[0], 5, "vidsonde");
            connection->SetSessionId("4711");
            connection->Authorization().SetCredentials("root", "secret");
        });
    }
    void TearDown() override {
        // The connection goes on the loop it was made on, and before Finish, while the runner can
        // still run the lambda.
        runner.RunOnLoop([&] { connection.reset(); });
        runner.Finish();
        if (ends[1] >= 0) close(ends[1]);
    }

    void Camera(const std::string& bytes) {
        // A failed ASSERT leaves only this helper; the test that called it runs on.
        ASSERT_EQ(send(ends[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }

    /// What the client wrote, until `heads` request heads have come (or a second passed).
    std::string Read(size_t heads) {
        // Starts empty on each call, so a Read returns only bytes that no earlier Read took.
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < deadline) {
            size_t count = 0;
            // Counts afresh over the whole text each round, because a blank line that ends a head
            // may arrive split over two reads.
            for (size_t at = text.find("\r\n\r\n"); at != std::string::npos; at = text.find("\r\n\r\n", at + 4))
                ++count;
            if (count >= heads) break;
            pollfd entry{ends[1], POLLIN, 0};
            // The short wait lets the loop look at the deadline again; on a timeout the caller
            // gets whatever has come and its own check fails.
            if (poll(&entry, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t n = recv(ends[1], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, size_t(n));
        }
        return text;
    }

    std::vector<std::string> Events(size_t count) {
        std::vector<std::string> seen;
        // Gives up after 100 tries 20 ms apart, about two seconds. It returns once `count` events
        // are there, so a later surplus event goes unseen.
        for (int tries = 0; tries < 100 && seen.size() < count; ++tries) {
            runner.RunOnLoop([&] { seen = owner.events; });
            if (seen.size() < count) std::this_thread::sleep_for(20ms);
        }
        return seen;
    }

    // Order matters: the runner takes a reference to the thread, and members are destroyed in
    // reverse, so the connection goes before the owner it points to.
    NetworkThread thread;
    LoopRunner runner{thread};
    RecordingOwner owner;
    std::unique_ptr<RtspConnection> connection;
    int ends[2] = {-1, -1};
};

// Requests overlap; answers come in another order, with a frame and a request of the camera
// (with "$" in a header) between them: each answer meets its own request.
TEST_F(RtspConnectionTest, AnswersMeetTheirRequestsByCSeq) {
    // Both go out in one loop call, before the camera has answered anything.
    runner.RunOnLoop([&] {
        connection->Send("PLAY", "rtsp://cam/media/", 1000, {}, "Range: npt=0.000-\r\n");
        connection->Send("GET_PARAMETER", "rtsp://cam/media/", 1000);
    });
    const std::string requests = Read(2);
    EXPECT_NE(requests.find("PLAY rtsp://cam/media/ RTSP/1.0\r\nCSeq: 5\r\nSession: 4711\r\n"), std::string::npos)
        << requests;
    EXPECT_NE(requests.find("GET_PARAMETER rtsp://cam/media/ RTSP/1.0\r\nCSeq: 6\r\n"), std::string::npos) << requests;
    EXPECT_NE(requests.find("User-Agent: vidsonde\r\n"), std::string::npos);
    EXPECT_EQ(requests.find("Authorization"), std::string::npos) << "no login before a challenge";

    Camera("RTSP/1.0 200 OK\r\ncseq: 6\r\n\r\n");
    // The length 8 is spelled out because the text holds zero bytes. After "$" come channel 0 and
    // the length 0x0004, then four packet bytes.
    Camera(std::string("$\x00\x00\x04\x80\x60\x00\x01", 8));
    Camera("SET_PARAMETER rtsp://cam/media RTSP/1.0\r\nCSeq: 77\r\nX-Note: $5\r\nContent-Length: 0\r\n\r\n\r\n");
    Camera("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
    // The camera's own SET_PARAMETER leaves no event: the connection answers it by itself, as the
    // next check shows.
    EXPECT_EQ(Events(3), (std::vector<std::string>{"answer GET_PARAMETER 6 200", "frame 0 4", "answer PLAY 5 200"}));
    EXPECT_EQ(Read(1), "RTSP/1.0 200 OK\r\nCSeq: 77\r\nServer: vidsonde\r\n\r\n");
    runner.RunOnLoop([&] { EXPECT_EQ(connection->Count().cameraRequests, 1u); });
}

// A 401 is answered once with the challenge's login; a second one is the answer.
TEST_F(RtspConnectionTest, LoginChallengeIsAnsweredOnce) {
    runner.RunOnLoop([&] { connection->Send("PLAY", "rtsp://cam/media/", 1000); });
    // Takes the first PLAY off the socket; otherwise the next Read could return it in place of the
    // repeated one.
    Read(1);
    Camera(
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 5\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
        "Content-Type: text/html\r\nContent-Length: 12\r\n\r\n<b>login</b>");
    const std::string repeated = Read(1);
    EXPECT_NE(repeated.find("CSeq: 6\r\n"), std::string::npos) << repeated;
    // The Base64 text is "root:secret", the credentials given in SetUp.
    EXPECT_NE(repeated.find("Authorization: Basic cm9vdDpzZWNyZXQ=\r\n"), std::string::npos) << repeated;
    Camera("RTSP/1.0 401 Unauthorized\r\nCSeq: 6\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
    // The first 401 is not reported, and the request handed back carries the number of its
    // repetition, 6 and not 5.
    EXPECT_EQ(Events(1), std::vector<std::string>{"answer PLAY 6 401"});
}

// Camera requests other than the harmless ones are refused; a closed connection is reported once.
TEST_F(RtspConnectionTest, UnknownCameraRequestsAreRefusedAndACloseIsReported) {
    Camera("ANNOUNCE rtsp://cam/media RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 4\r\n\r\nv=0\n");
    EXPECT_EQ(Read(1), "RTSP/1.0 501 Not Implemented\r\nCSeq: 3\r\nServer: vidsonde\r\n\r\n");
    close(ends[1]);
    // Keeps TearDown from closing the same number again, which might by then belong to another
    // descriptor.
    ends[1] = -1;
    EXPECT_EQ(Events(1), std::vector<std::string>{"lost " + std::to_string(CURLE_GOT_NOTHING)});
    runner.RunOnLoop([&] { EXPECT_FALSE(connection->Open()); });
}

}  // namespace
