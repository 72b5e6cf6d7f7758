/*
 * Serves read-only HTTP requests on an IPv4 address through libmicrohttpd. Start launches the
 * daemon, whose connection threads call OnRequest; that turns away other methods and bodies,
 * passes the rest to the handler, and has Send queue the answer. Connections share one server
 * object, so the handler must bear concurrent calls. Until Start has its result, OnLog gathers the
 * library's messages under logLock to explain a failure; later ones are dropped.
 */
#include "monitor/HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string_view>

namespace {

/// What libmicrohttpd may say while starting, kept for the error message.
constexpr size_t kStartLogCap = 1024;

bool IsReadOnly(std::string_view method) { return method == "GET" || method == "HEAD"; }

/// A body is announced by its length or by chunked transfer; a zero length is no body.
bool HasBody(MHD_Connection* connection, size_t uploadDataSize) {
    if (uploadDataSize != 0) return true;
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // The length is compared as text: "0" means no body, while "00" counts as one.
    if (length != nullptr && std::string_view(length) != "0") return true;
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

// Runs once per query argument, with `cls` pointing at the request's query list; MHD_YES asks for
// the next one. An argument without "=" has a null value and is stored as an empty string, so "?a"
// and "?a=" look alike to the handler. Repeated names are all kept.
MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                        size_t valueSize) {
    auto& query = *static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    query.emplace_back(std::string(key, keySize), value == nullptr ? std::string() : std::string(value, valueSize));
    return MHD_YES;
}

MHD_Result Send(MHD_Connection* connection, const HttpResponse& answer, const char* allow = nullptr) {
    // The library may send the body after this function returns, when `answer` can already be
    // gone, hence the copy.
    MHD_Response* response = MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_Result result = MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    if (result == MHD_YES && allow != nullptr) result = MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    if (result == MHD_YES) result = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // Queueing takes a reference of its own, so this gives up only ours and is due on failure too.
    MHD_destroy_response(response);
    return result;
}

}  // namespace

HttpResponse PlainText(int status, std::string body) {
    // The content type stays as HttpResponse initialises it, so changing that default changes
    // these answers too.
    HttpResponse answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// `cls` is the server pointer handed to MHD_start_daemon, so the server must stay at one address
// while the daemon runs.
struct HttpServer::Callbacks {
    /// Every request is answered on its first call, before any body is read: the handler
    /// needs only the head, and refusing a body early spares reading it.
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                                const char*, size_t* uploadDataSize, void**) {
        const auto& server = *static_cast<const HttpServer*>(cls);
        if (!IsReadOnly(method)) {
            return Send(connection, PlainText(MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are served\n"),
                        "GET, HEAD");
        }
        if (HasBody(connection, *uploadDataSize)) {
            return Send(connection, PlainText(MHD_HTTP_CONTENT_TOO_LARGE, "a request may not carry a body\n"));
        }
        HttpRequest request;
        request.method = method;
        request.path = url;
        MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery, &request.query);
        HttpResponse answer;
        // No exception may unwind through libmicrohttpd's C frames.
        try {
            answer = server.handler(request);
        } catch (const std::exception& e) {
            answer = PlainText(MHD_HTTP_INTERNAL_SERVER_ERROR, std::string("internal error: ") + e.what() + "\n");
        } catch (...) {
            answer = PlainText(MHD_HTTP_INTERNAL_SERVER_ERROR, "internal error\n");
        }
        return Send(connection, answer);
    }

    static void OnLog(void* cls, const char* format, va_list args) {
        auto& server = *static_cast<HttpServer*>(cls);
        char line[256];
        // Cuts a message to 255 characters plus the terminator.
        std::vsnprintf(line, sizeof line, format, args);
        std::string_view text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        std::lock_guard guard(server.logLock);
        // A message that does not fit is skipped whole: with 1000 characters held, one of 30 is
        // dropped, yet a later one of 10 still gets in.
        if (!server.logging || server.startLog.size() + text.size() > kStartLogCap) return;
        if (!server.startLog.empty()) server.startLog += "; ";
        server.startLog += text;
    }
};

// Stopping joins the daemon's threads, so it waits for a handler still at work and must not be
// called from one.
void HttpServer::DaemonStop::operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }

std::unique_ptr<HttpServer> HttpServer::Start(const std::string& address, uint16_t port, HttpHandler handler,
                                              const HttpLimits& limits, std::string& error) {
    sockaddr_in bind{};
    bind.sin_family = AF_INET;
    bind.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &bind.sin_addr) != 1) {
        error = "not an IPv4 address: [" + address + "]";
        return nullptr;
    }
    // Created before the daemon, because callbacks may use its address while MHD_start_daemon is
    // still running.
    std::unique_ptr<HttpServer> server(new HttpServer(std::move(handler)));
    // A thread per connection: a handler that blocks for a probe holds up only its own client.
    const unsigned flags =
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG;
    // The logger comes first so that no option's complaint goes to standard error.
    server->daemon.reset(MHD_start_daemon(
        flags, port, nullptr, nullptr, &Callbacks::OnRequest, server.get(), MHD_OPTION_EXTERNAL_LOGGER,
        &Callbacks::OnLog, server.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&bind),
        MHD_OPTION_CONNECTION_LIMIT, std::max(limits.connections, 1u), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits.requestBytes, MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, MHD_OPTION_END));
    // Daemon threads may already be logging, so the flag and the text are touched under the lock.
    // Being declared after `server`, the guard is released before a failed start destroys the
    // mutex with it.
    std::lock_guard guard(server->logLock);
    server->logging = false;
    if (!server->daemon) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                (server->startLog.empty() ? std::string("the HTTP server did not start") : server->startLog);
        return nullptr;
    }
    // With port 0 the system picks a free port, so the one really bound is asked for; the
    // requested number is only the fallback.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
    server->port = info != nullptr ? info->port : port;
    return server;
}

HttpServer::~HttpServer() = default;
