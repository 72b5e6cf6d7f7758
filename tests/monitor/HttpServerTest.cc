/*
 * Runs the HTTP server on the loopback address and talks to it with a libcurl client, covering the
 * listening address, routing, refused requests, limits, failing handlers and several clients at
 * once. The fixture starts a server on a port the system picks and keeps its base URL for the
 * requests that follow. Tests that need a handler busy at a known moment hold it in a Gate: client
 * threads send the requests, the test waits until the handlers are inside, checks what the server
 * does meanwhile, then opens the gate and joins the threads.
 */
#include "monitor/HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "monitor/MonitorEndpoints.h"
#include "support/HttpFetch.h"

namespace {

using namespace std::chrono_literals;

/// Holds handlers until opened, counting those that wait. Every wait is bounded, so a failing
/// test ends instead of hanging.
class Gate {
public:
    // Counts itself in, wakes WaitForInside and blocks until Open is called or 30 s have passed.
    // The count is never taken back, so it tells how many handlers have entered, not how many are
    // still waiting. Once the gate is open, later calls return at once, since the predicate is
    // checked before waiting.
    void Pass() {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return open; });
    }
    // Returns false when fewer than count handlers have come in within 10 s. The bound is below
    // the 30 s of Pass, so handlers that entered during this wait are still held when it returns,
    // unless the gate was opened.
    bool WaitForInside(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return inside >= count; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool open = false;
};

/// Opens the gate when it goes, before the server it is declared after waits for its handlers.
struct OpenOnExit {
    // A reference, so the gate must outlive both this object and the server whose handlers wait in
    // it. The tests declare the gate first, and locals are destroyed in reverse order.
    Gate& gate;
    ~OpenOnExit() { gate.Open(); }
};

class HttpServerTest : public testing::Test {
protected:
    // libcurl's global set-up runs once here, before any test starts threads that fetch.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

    // Port 0 lets the system choose a free port, and base is built from the port the server
    // reports. On failure the error is recorded and null is returned, so a test has to check the
    // pointer before it goes on.
    std::unique_ptr<HttpServer> StartServer(HttpHandler handler, const HttpLimits& limits = {}) {
        std::string error;
        auto server = HttpServer::Start("127.0.0.1", 0, std::move(handler), limits, error);
        EXPECT_NE(server, nullptr) << error;
        if (server) base = "http://127.0.0.1:" + std::to_string(server->Port());
        return server;
    }

    /// A handler that counts its calls and answers with the path.
    HttpHandler Counting() {
        return [this](const HttpRequest& request) {
            ++calls;
            HttpResponse response;
            response.body = request.method + " " + request.path;
            return response;
        };
    }

    std::string base;
    // Atomic because the handler runs on another thread while the test's own thread waits in
    // Fetch.
    std::atomic<int> calls{0};
};

TEST_F(HttpServerTest, StartRefusesWhatItCannotListenOn) {
    for (const char* address : {"localhost", "::1", "", "127.0.0.1.5", "127.0.0.256", " 127.0.0.1", "0x7f.0.0.1"}) {
        std::string error;
        EXPECT_EQ(HttpServer::Start(address, 0, Counting(), {}, error), nullptr) << address;
        EXPECT_NE(error.find(std::string("[") + address + "]"), std::string::npos) << error;
    }

    const auto first = StartServer(Counting());
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->Port(), 0);
    std::string error;
    // The first server holds this port, so a second start must fail and name the address, the port
    // and the reason.
    EXPECT_EQ(HttpServer::Start("127.0.0.1", first->Port(), Counting(), {}, error), nullptr);
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(first->Port())), std::string::npos) << error;
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    // The first one is unharmed by the attempt.
    EXPECT_EQ(Fetch(base + "/x").status, 200);
}

TEST_F(HttpServerTest, ListensOnlyOnTheAddressGiven) {
    const auto server = StartServer(Counting());
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(Fetch(base + "/").body, "GET /");
    const FetchResult other = Fetch("http://127.0.0.2:" + std::to_string(server->Port()) + "/");
    EXPECT_EQ(other.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(other.code);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpServerTest, RoutesThroughARealClient) {
    SnapshotBoard board;
    StreamSnapshot stream;
    stream.camera = "cam1";
    stream.url = "rtsp://cam1/";
    stream.json = R"({"host":"cam1"})";
    board.Publish({stream}, {1, 0, "0.1.0", "r"});
    // Needed for /healthz to answer 200; the board in ABlockingProbeDoesNotHoldUpMetrics is never
    // set running and gets 503.
    board.SetRunning(true);
    // The probe function only echoes its arguments, so the body shows which target and seconds
    // were read from the query.
    const MonitorEndpoints endpoints(board, [](const std::string& target, int seconds) {
        HttpResponse response;
        response.body = target + " for " + std::to_string(seconds) + " s";
        return response;
    });
    const auto server = StartServer(endpoints.Handler());
    ASSERT_NE(server, nullptr);

    struct Case {
        const char* path;
        long status;
        const char* contentType;
        const char* body;  // whole body, or null to check only that it is not empty
    };
    const Case cases[] = {
        {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", nullptr},
        {"/streams", 200, "application/json", R"([{"host":"cam1"}])"},
        {"/healthz", 200, "text/plain; charset=utf-8", "ok\n"},
        {"/", 200, "text/html; charset=utf-8", nullptr},
        // Percent-escapes are undone before the handler sees the query.
        {"/probe?target=rtsp%3A%2F%2Fu%3Ap%40cam%2Fa%3Fb%3Dc&seconds=7", 200, "text/plain; charset=utf-8",
         "rtsp://u:p@cam/a?b=c for 7 s"},
        {"/probe?target=cam1&seconds=61", 400, "text/plain; charset=utf-8",
         "seconds must be a whole number from 1 to 60, not [61]\n"},
        {"/probe", 400, "text/plain; charset=utf-8", nullptr},
        {"/nothing", 404, "text/plain; charset=utf-8", nullptr},
    };
    for (const Case& c : cases) {
        const FetchResult result = Fetch(base + c.path);
        ASSERT_EQ(result.code, CURLE_OK) << c.path;
        EXPECT_EQ(result.status, c.status) << c.path;
        EXPECT_EQ(result.Header("Content-Type"), c.contentType) << c.path;
        if (c.body != nullptr) {
            EXPECT_EQ(result.body, c.body) << c.path;
        } else {
            EXPECT_FALSE(result.body.empty()) << c.path;
        }
    }
    EXPECT_NE(Fetch(base + "/metrics").body.find("vidsonde_stream_up{camera=\"cam1\",url=\"rtsp://cam1/\"} 0\n"),
              std::string::npos);

    // HEAD tells the length GET would send, and sends no body.
    const FetchResult get = Fetch(base + "/metrics");
    FetchOptions head;
    head.method = "HEAD";
    const FetchResult headResult = Fetch(base + "/metrics", head);
    EXPECT_EQ(headResult.status, 200);
    EXPECT_EQ(headResult.body, "");
    EXPECT_EQ(headResult.Header("Content-Length"), std::to_string(get.body.size()));
}

TEST_F(HttpServerTest, OnlyBodilessGetAndHeadReachTheHandler) {
    const auto server = StartServer(Counting());
    ASSERT_NE(server, nullptr);
    // Method names are case-sensitive in HTTP, so a lower-case get is refused like POST.
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "get"}) {
        FetchOptions options;
        options.method = method;
        const FetchResult result = Fetch(base + "/metrics", options);
        EXPECT_EQ(result.status, 405) << method;
        EXPECT_EQ(result.Header("Allow"), "GET, HEAD") << method;
    }
    FetchOptions withBody;
    withBody.body = "a body where none belongs";
    EXPECT_EQ(Fetch(base + "/metrics", withBody).status, 413);
    FetchOptions chunked;
    chunked.body = "x";
    // A chunked body announces no length, so a check of Content-Length alone would let it through.
    chunked.headers = {"Transfer-Encoding: chunked"};
    EXPECT_EQ(Fetch(base + "/metrics", chunked).status, 413);
    FetchOptions oversized;
    oversized.headers = {"X-Filler: " + std::string(20000, 'a')};
    EXPECT_EQ(Fetch(base + "/metrics", oversized).status, 431);
    EXPECT_EQ(calls.load(), 0);

    // Below the cap a long header is fine, and the refusals above left the server serving.
    FetchOptions longHeader;
    longHeader.headers = {"X-Filler: " + std::string(4000, 'a')};
    const FetchResult served = Fetch(base + "/metrics", longHeader);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "GET /metrics");
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(HttpServerTest, TheRequestCapDoesNotLimitAnswers) {
    // A scrape of a thousand streams is megabytes; only what the client sends is capped.
    std::string large;
    // 3 << 20 is 3145728 bytes, far above the 4096 set below as the request cap. Numbered lines
    // make a lost or swapped piece show in the comparison.
    for (int i = 0; large.size() < (size_t(3) << 20); ++i) large += "line " + std::to_string(i) + "\n";
    HttpLimits limits;
    limits.requestBytes = 4096;
    const auto server = StartServer(
        [&](const HttpRequest&) {
            HttpResponse response;
            response.body = large;
            return response;
        },
        limits);
    ASSERT_NE(server, nullptr);
    const FetchResult result = Fetch(base + "/metrics");
    EXPECT_EQ(result.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of megabytes of
    // text.
    EXPECT_TRUE(result.body == large) << "got " << result.body.size() << " bytes of " << large.size();
}

TEST_F(HttpServerTest, AnExceptionInTheHandlerAnswers500) {
    const auto server = StartServer([](const HttpRequest& request) -> HttpResponse {
        if (request.path == "/std") throw std::runtime_error("board gone");
        // An int has no what() to quote, so only the status is checked for this path.
        throw 42;
    });
    ASSERT_NE(server, nullptr);
    const FetchResult standard = Fetch(base + "/std");
    EXPECT_EQ(standard.status, 500);
    EXPECT_EQ(standard.body, "internal error: board gone\n");
    EXPECT_EQ(Fetch(base + "/other").status, 500);
}

TEST_F(HttpServerTest, ABlockingProbeDoesNotHoldUpMetrics) {
    Gate gate;
    SnapshotBoard board;
    const MonitorEndpoints endpoints(board, [&gate](const std::string&, int) {
        gate.Pass();
        HttpResponse response;
        response.body = "probe done";
        return response;
    });
    const auto server = StartServer(endpoints.Handler());
    ASSERT_NE(server, nullptr);
    OpenOnExit opener{gate};

    FetchResult probe;
    // The result is written on this thread and read only after the join.
    std::thread prober([&] { probe = Fetch(base + "/probe?target=cam1&seconds=60"); });
    ASSERT_TRUE(gate.WaitForInside(1));
    // The probe's handler is blocked now; the scrape must be answered all the same, well
    // before the gate would give up and let a server that serves one at a time pass.
    FetchOptions quick;
    quick.timeoutSeconds = 10;
    const FetchResult metrics = Fetch(base + "/metrics", quick);
    const FetchResult health = Fetch(base + "/healthz", quick);
    gate.Open();
    prober.join();
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("vidsonde_streams 0"), std::string::npos);
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.body, "probe done");
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreRefused) {
    Gate gate;
    HttpLimits limits;
    limits.connections = 2;
    const auto server = StartServer(
        [&](const HttpRequest& request) {
            if (request.path == "/block") gate.Pass();
            HttpResponse response;
            response.body = request.path;
            return response;
        },
        limits);
    ASSERT_NE(server, nullptr);
    OpenOnExit opener{gate};

    FetchResult blocked[2];
    std::thread first([&] { blocked[0] = Fetch(base + "/block"); });
    std::thread second([&] { blocked[1] = Fetch(base + "/block"); });
    // Both places must be taken before the third request goes out; otherwise it could be served,
    // and the outcome would depend on timing.
    ASSERT_TRUE(gate.WaitForInside(2));
    const FetchResult third = Fetch(base + "/third");
    gate.Open();
    first.join();
    second.join();

    // The refusal happens at the connection and not as an HTTP answer: curl reports an error, and
    // the status stays 0.
    EXPECT_NE(third.code, CURLE_OK) << "a third connection was served: " << third.status << " " << third.body;
    EXPECT_EQ(third.status, 0);
    for (const FetchResult& result : blocked) {
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.body, "/block");
    }
    // Once the two are done their places are free again; the server lets a connection go a
    // moment after its answer, so give it a bounded number of tries.
    FetchResult later;
    // The pauses add up to at most 100 x 20 ms = 2 s.
    for (int attempt = 0; attempt < 100 && later.status != 200; ++attempt) {
        later = Fetch(base + "/later");
        if (later.status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.body, "/later");
}

}  // namespace
