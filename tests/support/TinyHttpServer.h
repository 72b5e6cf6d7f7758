/*
 * Binds a loopback socket and serves scripted replies from one background thread, handling
 * connections strictly one after another. The constructor starts that thread, which records what
 * each client sent and then replies, whatever the request said. The recorded requests are shared
 * with the test's thread under a mutex, and an atomic flag lets the destructor end the worker
 * early.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// An HTTP server on 127.0.0.1 for tests: answers the n-th connection with the n-th canned
/// response, then closes it, and keeps every request head. Gives up after a few seconds.
class TinyHttpServer {
public:
    explicit TinyHttpServer(std::vector<std::string> responses) : responses(std::move(responses)) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 in the zeroed address makes the kernel pick a free port, which getsockname reads
        // back. On failure no thread starts and Port() stays 0.
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        worker = std::thread([this] { Serve(); });
    }
    ~TinyHttpServer() {
        stop = true;
        // Join before closing the listener, since the worker may still be polling that descriptor.
        if (worker.joinable()) worker.join();
        if (listener >= 0) close(listener);
    }
    TinyHttpServer(const TinyHttpServer&) = delete;
    TinyHttpServer& operator=(const TinyHttpServer&) = delete;

    uint16_t Port() const { return port; }
    // Returns a copy, so the caller can read it while the worker keeps appending.
    std::vector<std::string> Requests() {
        std::lock_guard lock(mutex);
        return requests;
    }

private:
    static constexpr auto kLimit = std::chrono::seconds(10);
    static constexpr size_t kMaxHead = 64 * 1024;

    // Waits for `fd` to become readable in short slices, so that the destructor can end us.
    bool Readable(int fd, std::chrono::steady_clock::time_point deadline) {
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 50) > 0) return true;
        }
        return false;
    }

    void Serve() {
        // One deadline covers the whole run, not each connection.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        for (const std::string& response : responses) {
            if (!Readable(listener, deadline)) return;
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            std::string head;
            char buffer[4096];
            // The size is checked before each read, so a head of 65535 bytes can still grow by
            // 4096.
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead &&
                   Readable(connection, deadline)) {
                const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                // The peer closed or failed; what arrived so far, even nothing, is still recorded.
                if (got <= 0) break;
                head.append(buffer, static_cast<size_t>(got));
            }
            {
                std::lock_guard lock(mutex);
                // Stored before the reply goes out, so a client that has its response will find
                // its request in Requests().
                requests.push_back(head);
            }
            (void)send(connection, response.data(), response.size(), MSG_NOSIGNAL);
            close(connection);
        }
    }

    std::vector<std::string> responses;
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::string> requests;
    std::thread worker;
};
