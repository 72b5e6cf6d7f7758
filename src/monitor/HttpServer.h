#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

/// One request as a handler sees it: the path without its query, and the query's pairs
/// percent-decoded in the order the client sent them (a name without "=" has an empty value).
struct HttpRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
};

/// What a handler answers; the server adds the length and, for HEAD, leaves the body out.
struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
};

/// A plain-text answer; `body` goes out as it is (a message ends with its newline).
HttpResponse PlainText(int status, std::string body);

/// Called on a thread of the connection's own; may block (a probe runs for up to a minute)
/// without holding up other connections. An exception it throws becomes a 500 answer.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

/// Caps on what clients can make the server hold.
struct HttpLimits {
    unsigned connections = 64;    // open at once; more are closed as soon as they are accepted
    size_t requestBytes = 16384;  // request line and headers; a request with a body is refused
    unsigned idleSeconds = 10;    // a connection that sends nothing for this long is closed
};

/// An HTTP/1.1 server (libmicrohttpd, a thread per connection) that answers GET and HEAD
/// through one handler, on its own threads until destroyed. Other methods get 405, a request
/// with a body 413, oversized headers 431; none of these reaches the handler.
class HttpServer {
public:
    /// `address` is an IPv4 literal, the only address listened on; port 0 takes a free one
    /// (Port() tells). Null, with `error` set, when it cannot listen (address in use, bad address).
    static std::unique_ptr<HttpServer> Start(const std::string& address, uint16_t port, HttpHandler handler,
                                             const HttpLimits& limits, std::string& error);
    /// Stops listening and waits for the requests in progress, blocked handlers included.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t Port() const { return port; }

private:
    struct Callbacks;
    struct DaemonStop {
        void operator()(MHD_Daemon* daemon) const;
    };

    explicit HttpServer(HttpHandler handler) : handler(std::move(handler)) {}

    const HttpHandler handler;
    uint16_t port = 0;
    /// What libmicrohttpd reported while starting, for the error of a failed Start; later
    /// reports come from its threads and are dropped.
    std::mutex logLock;
    std::string startLog;  // guarded by logLock
    bool logging = true;   // guarded by logLock
    /// Last member: destroyed first, so that no connection thread outlives the handler.
    std::unique_ptr<MHD_Daemon, DaemonStop> daemon;
};
