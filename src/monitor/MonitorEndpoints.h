#pragma once

#include <functional>
#include <string>

#include "monitor/HttpServer.h"
#include "monitor/SnapshotBoard.h"

/// Runs a session of `seconds` against `target` (an address or URL) and answers with its
/// result; supplied by the application.
using ProbeFunction = std::function<HttpResponse(const std::string& target, int seconds)>;

/// The monitor's routes: /metrics (the scrape), /probe (a one-off session), /streams (the
/// stream objects as JSON), /healthz and / (the status page). Reads only the board's
/// publications, never a live stream.
class MonitorEndpoints {
public:
    static constexpr int kDefaultProbeSeconds = 5;
    static constexpr int kMaxProbeSeconds = 60;

    /// `board` must outlive this object and every handler it returns. Without a probe
    /// function, /probe answers 501.
    MonitorEndpoints(const SnapshotBoard& board, ProbeFunction probe) : board(board), probe(std::move(probe)) {}

    HttpResponse Handle(const HttpRequest& request) const;
    /// A handler for HttpServer that calls Handle; this object must outlive the server.
    HttpHandler Handler() const;

private:
    HttpResponse Probe(const HttpRequest& request) const;

    const SnapshotBoard& board;
    const ProbeFunction probe;
};
