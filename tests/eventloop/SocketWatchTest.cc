#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "eventloop/NetworkThread.h"
#include "support/FunctionCallback.h"
#include "support/LoopRunner.h"

using namespace std::chrono_literals;

namespace {

/// A connected pair of local stream sockets; `ours` is watched, `peer` writes to it.
struct SocketPair {
    int ours = -1;
    int peer = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            peer = fds[1];
        }
    }
    ~SocketPair() {
        if (ours >= 0) close(ours);
        if (peer >= 0) close(peer);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

/// Reads what is waiting on `fd` and notes that its watch was called.
class DrainingWatch : public Callback {
public:
    DrainingWatch(LoopRunner& loop, std::map<int, int>& calls) : loop(loop), calls(calls) {}
    int Call(void* arg) override {
        const auto* watch = static_cast<const NetworkThread::Watch*>(arg);
        char buffer[64];
        while (read(watch->fd, buffer, sizeof buffer) > 0) {
        }
        std::lock_guard lock(loop.mutex);
        ++calls[watch->fd];
        loop.changed.notify_all();
        return 0;
    }

private:
    LoopRunner& loop;
    std::map<int, int>& calls;
};

/// The events the kernel holds for `fd` in the epoll set `epollFd` (its fdinfo lines read
/// "tfd: FD events: HEX ..."); 0 when `fd` is not in the set.
unsigned KernelInterest(int epollFd, int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epollFd));
    for (std::string line; std::getline(info, line);) {
        int listed = -1;
        unsigned events = 0;
        if (std::sscanf(line.c_str(), "tfd: %d events: %x", &listed, &events) == 2 && listed == fd) return events;
    }
    return 0;
}

}  // namespace

TEST(SocketWatchTest, OfManySocketsOnlyTheReadyOnesAreCalled) {
    constexpr int kSockets = 400;  // more than one wake-up takes: the rest must come next time
    NetworkThread thread;
    LoopRunner loop(thread);
    std::map<int, int> calls;
    DrainingWatch watch(loop, calls);
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (int i = 0; i < kSockets; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_GE(pairs.back()->ours, 0);
        thread.WatchSocket(pairs.back()->ours, &watch);
    }
    loop.Start();

    struct Round {
        const char* name;
        int step;  // every step-th socket gets a byte
    } rounds[] = {{"one in seven", 7}, {"every one", 1}, {"only the first", kSockets}};
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        {
            std::lock_guard lock(loop.mutex);
            calls.clear();
        }
        std::set<int> written;
        for (int i = 0; i < kSockets; i += round.step) {
            ASSERT_EQ(write(pairs[size_t(i)]->peer, "x", 1), 1);
            written.insert(pairs[size_t(i)]->ours);
        }
        EXPECT_TRUE(loop.WaitUntil([&] { return calls.size() == written.size(); }));
        // One more iteration: a socket called late, or twice, would show now.
        EXPECT_TRUE(loop.RunOnLoop([] {}));
        std::lock_guard lock(loop.mutex);
        EXPECT_EQ(calls.size(), written.size());
        for (const auto& [fd, count] : calls) {
            EXPECT_TRUE(written.count(fd)) << "fd " << fd << " was called without data";
            EXPECT_EQ(count, 1) << "fd " << fd;
        }
    }
    loop.Finish();
}

TEST(SocketWatchTest, ADescriptorNumberReusedAfterCloseServesOnlyItsNewWatch) {
    // How the old socket leaves: watched off first, watched off after the close (epoll forgot
    // it already), or never (its number is simply watched again).
    enum class Leaving { UnwatchThenClose, CloseThenUnwatch, CloseOnly };
    for (Leaving leaving : {Leaving::UnwatchThenClose, Leaving::CloseThenUnwatch, Leaving::CloseOnly}) {
        SCOPED_TRACE(static_cast<int>(leaving));
        NetworkThread thread;
        LoopRunner loop(thread);
        int oldCalls = 0;
        int newCalls = 0;
        FunctionCallback oldWatch([&](void*, int) { return loop.Note(oldCalls); });
        FunctionCallback newWatch([&](void* arg, int) {
            char byte;
            (void)read(static_cast<NetworkThread::Watch*>(arg)->fd, &byte, 1);
            return loop.Note(newCalls);
        });
        auto first = std::make_unique<SocketPair>();
        const int number = first->ours;
        thread.WatchSocket(number, &oldWatch);
        loop.Start();
        EXPECT_TRUE(loop.RunOnLoop([&] {
            if (leaving == Leaving::UnwatchThenClose) thread.UnwatchSocket(number);
            close(first->ours);
            first->ours = -1;
            if (leaving == Leaving::CloseThenUnwatch) thread.UnwatchSocket(number);
        }));
        first.reset();
        // The lowest free number: the one just closed.
        SocketPair second;
        ASSERT_EQ(second.ours, number);
        EXPECT_TRUE(loop.RunOnLoop([&] { thread.WatchSocket(second.ours, &newWatch); }));
        ASSERT_EQ(write(second.peer, "x", 1), 1);
        EXPECT_TRUE(loop.WaitUntil([&] { return newCalls == 1; }));
        EXPECT_TRUE(loop.RunOnLoop([] {}));
        EXPECT_EQ(oldCalls, 0);
        EXPECT_EQ(newCalls, 1);
        loop.Finish();
    }
}

namespace {

/// One HTTP exchange served by hand from the test thread, so that the test decides when each
/// piece of the answer leaves.
class HandServer {
public:
    HandServer() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    ~HandServer() {
        if (connection >= 0) close(connection);
        if (listener >= 0) close(listener);
    }
    HandServer(const HandServer&) = delete;
    HandServer& operator=(const HandServer&) = delete;

    /// Accepts the client and reads its request head; false after 5 s without one.
    bool AcceptRequest() {
        pollfd wanted{listener, POLLIN, 0};
        if (poll(&wanted, 1, 5000) != 1) return false;
        connection = accept(listener, nullptr, nullptr);
        std::string head;
        char buffer[512];
        for (int reads = 0; reads < 100 && head.find("\r\n\r\n") == std::string::npos; ++reads) {
            pollfd readable{connection, POLLIN, 0};
            if (poll(&readable, 1, 5000) != 1) return false;
            const ssize_t got = read(connection, buffer, sizeof buffer);
            if (got <= 0) return false;
            head.append(buffer, size_t(got));
        }
        return head.find("\r\n\r\n") != std::string::npos;
    }
    bool Send(const std::string& text) { return write(connection, text.data(), text.size()) == ssize_t(text.size()); }

    int port = 0;

private:
    int listener = -1;
    int connection = -1;
};

}  // namespace

TEST(SocketWatchTest, ASocketOfLibcurlAndAWatchServesBothAndOutlivesEither) {
    HandServer server;
    ASSERT_NE(server.port, 0);
    NetworkThread thread;
    LoopRunner loop(thread);

    // libcurl's side: a transfer whose body arrives in pieces, on a socket whose number the
    // test learns when libcurl opens it.
    struct Received {
        LoopRunner* loop;
        std::string body;
    } received{&loop, {}};
    std::string& body = received.body;
    std::atomic<int> curlSocket{-1};
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    using WriteFunction = size_t (*)(char*, size_t, size_t, void*);
    WriteFunction onBody = [](char* data, size_t, size_t size, void* user) {
        auto* to = static_cast<Received*>(user);
        std::lock_guard lock(to->loop->mutex);
        to->body.append(data, size);
        to->loop->changed.notify_all();
        return size;
    };
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    using OpenFunction = curl_socket_t (*)(void*, curlsocktype, curl_sockaddr*);
    OpenFunction onOpen = [](void* user, curlsocktype, curl_sockaddr* address) -> curl_socket_t {
        const int fd = socket(address->family, address->socktype, address->protocol);
        static_cast<std::atomic<int>*>(user)->store(fd);
        return fd;
    };
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpen);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &curlSocket);

    // The watch only looks; the bytes are libcurl's while its transfer runs.
    int watchCalls = 0;
    FunctionCallback watch([&](void*, int) { return loop.Note(watchCalls); });
    loop.Start();
    EXPECT_TRUE(loop.RunOnLoop([&] { curl_multi_add_handle(thread.Multi(), easy); }));
    ASSERT_TRUE(server.AcceptRequest());
    ASSERT_TRUE(server.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"));
    EXPECT_TRUE(loop.WaitUntil([&] { return body == "abc"; }));
    const int fd = curlSocket.load();
    ASSERT_GE(fd, 0);

    // Watched and watched off while libcurl waits on it: libcurl must still hear of its data.
    unsigned interest = 0;
    EXPECT_TRUE(loop.RunOnLoop([&] {
        thread.WatchSocket(fd, &watch);
        thread.UnwatchSocket(fd);
        interest = KernelInterest(thread.WaitDescriptor(), fd);
    }));
    EXPECT_NE(interest & EPOLLIN, 0u) << "libcurl's socket left the epoll set with the watch";
    ASSERT_TRUE(server.Send("def"));
    EXPECT_TRUE(loop.WaitUntil([&] { return body == "abcdef"; }));
    EXPECT_TRUE(loop.RunOnLoop([] {}));
    {
        std::lock_guard lock(loop.mutex);
        EXPECT_EQ(watchCalls, 0);
    }

    // Both at once: each is told.
    EXPECT_TRUE(loop.RunOnLoop([&] { thread.WatchSocket(fd, &watch); }));
    ASSERT_TRUE(server.Send("ghi"));
    EXPECT_TRUE(loop.WaitUntil([&] { return body == "abcdefghi" && watchCalls >= 1; }));

    // The transfer is over, so libcurl lets go of the socket: the watch alone still hears it.
    bool attached = true;
    EXPECT_TRUE(loop.RunOnLoop([&] {
        curl_multi_remove_handle(thread.Multi(), easy);
        attached = false;
    }));
    EXPECT_FALSE(attached);
    EXPECT_TRUE(loop.RunOnLoop([&] { interest = KernelInterest(thread.WaitDescriptor(), fd); }));
    EXPECT_EQ(interest & (EPOLLIN | EPOLLOUT), unsigned(EPOLLIN)) << "the watch alone wants reading";
    int before = 0;
    EXPECT_TRUE(loop.RunOnLoop([&] { before = watchCalls; }));
    ASSERT_TRUE(server.Send("!"));
    EXPECT_TRUE(loop.WaitUntil([&] { return watchCalls > before; }));
    EXPECT_TRUE(loop.RunOnLoop([&] { thread.UnwatchSocket(fd); }));
    loop.Finish();
    curl_easy_cleanup(easy);
}
