/*
 * Runs a small RTSP server on a loopback port, with a script deciding each reply. The constructor
 * opens the listener and starts a worker thread; there Serve accepts one connection after another
 * and ServeConnection reads a request, records it, calls the script and writes the reply in
 * stages. The script runs on that worker thread, so data it shares with the test needs its own
 * synchronisation. The mutex guards the recorded requests, while the counters and the stop flag
 * are atomic. One deadline, taken when the worker starts, covers all connections together.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/// An RTSP server on 127.0.0.1 for tests, one connection at a time: every request gets the
/// answer that the script returns for it (CSeq filled in), and the script may write more
/// bytes after the answer (interleaved frames), paced chunks, or misbehave: answer nothing or
/// half an answer, hold the connection open without reading, reset it. Keeps every request;
/// interleaved frames from the client between requests are skipped. Gives up after `limit`.
class ScriptedRtspServer {
public:
    struct Request {
        std::string method;
        std::string uri;
        std::string head;  // the whole request head
        std::string body;

        // The name must match in case and be followed by ": ". The leading line break ties the
        // match to the start of a line, and the 4 skips that break and the ": ". In "PLAY u
        // RTSP/1.0\r\nCSeq: 3\r\n" the break is at 15, so the value starts at 23 and ends at 24. A
        // missing header gives an empty string.
        std::string Header(const std::string& name) const {
            const size_t at = head.find("\r\n" + name + ": ");
            if (at == std::string::npos) return {};
            const size_t start = at + name.size() + 4;
            return head.substr(start, head.find("\r\n", start) - start);
        }
    };
    // `raw` replaces only the status line, headers and body; `after` and `chunks` are still
    // written behind it.
    struct Reply {
        int status = 200;
        std::vector<std::string> headers;  // "Name: value"
        std::string body;
        std::string after;                   // raw bytes written after the answer
        bool close = false;                  // close the connection after writing
        std::chrono::milliseconds pause{0};  // between the answer and `after`, and before closing
        std::optional<std::string> raw;      // written instead of the answer ("" writes nothing)
        std::vector<std::string> chunks;     // written after `after`, one every `chunkGap`
        std::chrono::milliseconds chunkGap{0};
        bool hold = false;   // then keep the connection open, reading nothing, until the end
        bool reset = false;  // then close with a reset (RST) instead of a FIN
    };
    using Script = std::function<Reply(const Request&)>;

    static constexpr auto kLimit = std::chrono::seconds(20);

    // When the socket cannot be set up, the constructor returns early with port 0 and no worker, a
    // state the destructor copes with.
    explicit ScriptedRtspServer(Script script, std::chrono::seconds limit = kLimit)
        : script(std::move(script)), limit(limit) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address still has port 0, which makes the system pick a free one; getsockname then
        // reads it back for Url.
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        // Started in the body, when all members are built, because Serve uses members declared
        // after `worker`.
        worker = std::thread([this] { Serve(); });
    }
    ~ScriptedRtspServer() {
        // The order matters: stop ends the worker's loops, join waits for it, and only then may
        // the listener it polls be closed.
        stop = true;
        if (worker.joinable()) worker.join();
        if (listener >= 0) close(listener);
    }
    ScriptedRtspServer(const ScriptedRtspServer&) = delete;
    ScriptedRtspServer& operator=(const ScriptedRtspServer&) = delete;

    std::string Url(const std::string& path = "/media.amp") const {
        return "rtsp://127.0.0.1:" + std::to_string(port) + path;
    }
    // Hands out a copy, since the worker may append to the list, and so move its elements, as soon
    // as the lock is released.
    std::vector<Request> Requests() {
        std::lock_guard lock(mutex);
        return requests;
    }
    std::vector<std::string> Methods() {
        std::lock_guard lock(mutex);
        std::vector<std::string> methods;
        for (const Request& request : requests) methods.push_back(request.method);
        return methods;
    }
    int Connections() const { return connections; }
    /// Bytes of `after` and `chunks` fully written so far.
    size_t Streamed() const { return streamed; }

private:
    static constexpr size_t kMaxHead = 64 * 1024;

    // Polls in slices of 20 ms so that a stop is noticed soon. A hang-up or error also counts as
    // readable; the recv that follows then reports it.
    bool Readable(int fd, std::chrono::steady_clock::time_point deadline) {
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 20) > 0) return true;
        }
        return false;
    }

    // The connection has a send time-out, so a client that stops reading cannot hold this
    // thread past a stop or kLimit.
    bool WriteAll(int fd, const std::string& bytes, std::chrono::steady_clock::time_point deadline) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            if (stop || std::chrono::steady_clock::now() > deadline) return false;
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the client into an error instead of a SIGPIPE that would end
            // the test process.
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            // A send time-out lands here and goes round again, past the check of stop and the
            // deadline.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }

    void Hold(std::chrono::steady_clock::time_point deadline) {
        while (!stop && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Only arms the reset: lingering switched on with 0 seconds makes the later close send RST.
    // The connection stays usable until then, so a hold can still follow.
    static void Reset(int fd) {
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }

    // Interleaved frames ("$", channel, 16-bit length) the client sends between requests.
    static bool SkipInterleaved(std::string& pending) {
        while (!pending.empty() && pending[0] == '$') {
            if (pending.size() < 4) return false;
            // The length is big-endian; bytes 1 and 2 give 258, so 262 bytes go with the header.
            // The casts stop a signed char from extending its sign.
            const size_t length = size_t(uint8_t(pending[2])) << 8 | uint8_t(pending[3]);
            if (pending.size() < 4 + length) return false;
            pending.erase(0, 4 + length);
        }
        return true;
    }

    void Serve() {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (Readable(listener, deadline)) {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            ++connections;
            // 200,000 microseconds, the longest a single send blocks before WriteAll looks at stop
            // again.
            const timeval sendLimit{0, 200'000};
            setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
            ServeConnection(connection, deadline);
            close(connection);
        }
    }

    // `pending` outlives each round of the loop, so bytes that arrived beyond one request become
    // the start of the next.
    void ServeConnection(int connection, std::chrono::steady_clock::time_point deadline) {
        std::string pending;
        char buffer[4096];
        while (true) {
            bool whole = SkipInterleaved(pending);
            size_t end = pending.find("\r\n\r\n");
            // While a frame is incomplete, an empty line found in `pending` may be part of its
            // payload and does not count as the end of a head.
            while (!whole || end == std::string::npos) {
                if (pending.size() > kMaxHead || !Readable(connection, deadline)) return;
                const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                pending.append(buffer, size_t(n));
                whole = SkipInterleaved(pending);
                end = pending.find("\r\n\r\n");
            }
            Request request;
            // Keeps the line break of the last header, which Header needs to find the end of that
            // value; the erase drops the empty line as well.
            request.head = pending.substr(0, end + 2);
            pending.erase(0, end + 4);
            const size_t space = request.head.find(' ');
            request.method = request.head.substr(0, space);
            request.uri = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
            // The leading "0" turns a missing header into 0, where stoul would throw on an empty
            // string; "12" becomes "012", still 12 in base 10.
            const size_t length = std::stoul("0" + request.Header("Content-Length"));
            while (pending.size() < length) {
                if (!Readable(connection, deadline)) return;
                const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                pending.append(buffer, size_t(n));
            }
            request.body = pending.substr(0, length);
            pending.erase(0, length);
            {
                // The lock ends before the script is called, so a script may itself call Requests
                // or Methods, and finds the current request already listed.
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            Reply reply = script(request);
            std::string answer =
                "RTSP/1.0 " + std::to_string(reply.status) + " Scripted\r\nCSeq: " + request.Header("CSeq") + "\r\n";
            for (const std::string& header : reply.headers) answer += header + "\r\n";
            if (!reply.body.empty()) answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            answer += "\r\n" + reply.body;
            // An empty `raw` leaves nothing to send, and WriteAll then succeeds at once.
            if (reply.raw) answer = *reply.raw;
            size_t afterInAnswer = 0;
            // Without a pause `after` joins the answer in one write, so the client can receive
            // both together. Its size is noted before clearing, which also skips the separate
            // write below, and is counted only once the write succeeded.
            if (reply.pause.count() == 0) {
                answer += reply.after;
                afterInAnswer = reply.after.size();
                reply.after.clear();
            }
            if (!WriteAll(connection, answer, deadline)) return;
            streamed += afterInAnswer;
            if (!reply.after.empty()) {
                std::this_thread::sleep_for(reply.pause);
                if (!WriteAll(connection, reply.after, deadline)) return;
                streamed += reply.after.size();
            }
            for (size_t i = 0; i < reply.chunks.size(); ++i) {
                // The gap lies between chunks, not before the first: three chunks with a gap of 10
                // ms take two waits.
                if (i > 0) std::this_thread::sleep_for(reply.chunkGap);
                if (!WriteAll(connection, reply.chunks[i], deadline)) return;
                streamed += reply.chunks[i].size();
            }
            if (reply.reset) Reset(connection);
            if (reply.hold) Hold(deadline);
            // Returning makes Serve close the connection, which sends the RST if it was armed
            // above. Otherwise the loop goes on to the next request on the same connection.
            if (reply.close || reply.reset || reply.hold) {
                std::this_thread::sleep_for(reply.pause);
                return;
            }
        }
    }

    Script script;
    std::chrono::seconds limit;
    // Stays negative when no socket could be made, which tells the destructor there is nothing to
    // close.
    int listener = -1;
    uint16_t port = 0;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::atomic<size_t> streamed{0};
    std::mutex mutex;
    std::vector<Request> requests;
};
