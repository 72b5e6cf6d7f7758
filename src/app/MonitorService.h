#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/CommandLine.h"
#include "monitor/HttpServer.h"
#include "monitor/MonitorEndpoints.h"
#include "monitor/SnapshotBoard.h"

class Application;

/// The long-running mode's HTTP side: the board the network thread publishes on, the endpoints
/// that read it, and the server that serves them on their own threads.
class MonitorService {
public:
    MonitorService(Application& application, const MonitorOptions& options);
    ~MonitorService();
    MonitorService(const MonitorService&) = delete;
    MonitorService& operator=(const MonitorService&) = delete;

    SnapshotBoard& Board() { return board; }
    /// Starts serving; a message naming the address when it cannot.
    std::optional<std::string> Listen();
    /// "http://a.b.c.d:port"
    std::string Address() const;
    /// Stops serving; a probe that waits gives up.
    void Stop();

private:
    HttpResponse Probe(const std::string& target, int seconds);

    Application& application;
    MonitorOptions options;
    SnapshotBoard board;
    MonitorEndpoints endpoints;
    std::unique_ptr<HttpServer> server;
};
