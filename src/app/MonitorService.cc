/*
 * Serves the run's metrics over HTTP and answers one-off probes of a camera. The endpoints read
 * the snapshots on the board and call back into Probe, which replies from a published stream or
 * has the application start a short job and polls its future. The board's running flag ties these
 * together: once Stop clears it, a waiting probe gives up.
 */
#include "app/MonitorService.h"

#include <chrono>

#include "app/Application.h"
#include "app/TargetsFile.h"
#include "common/HidePassword.h"
#include "common/JsonWriter.h"
#include "common/TextHelpers.h"
#include "monitor/MetricsText.h"

namespace {

using namespace std::chrono_literals;

// Beyond the probe's own seconds: the camera's answers and the last publication.
constexpr auto kProbeSlack = 10s;

}  // namespace

// The endpoints keep a callback that captures `this`, so the object must stay where it was built.
// They also take the board, which is declared before them and therefore constructed first.
MonitorService::MonitorService(Application& application, const MonitorOptions& options)
    : application(application),
      options(options),
      endpoints(board, [this](const std::string& target, int seconds) { return Probe(target, seconds); }) {}

MonitorService::~MonitorService() { Stop(); }

std::optional<std::string> MonitorService::Listen() {
    std::string error;
    server = HttpServer::Start(FormatAddress(options.address), options.port, endpoints.Handler(), HttpLimits{}, error);
    if (!server)
        return "cannot listen on " + FormatAddress(options.address) + ":" + std::to_string(options.port) + ": " + error;
    return std::nullopt;
}

std::string MonitorService::Address() const {
    return "http://" + FormatAddress(options.address) + ":" + std::to_string(server ? server->Port() : options.port);
}

// The flag is cleared before the server goes, so that a waiting Probe leaves within about 100 ms
// instead of at its deadline. A second call, such as the destructor's, finds no server and changes
// nothing.
void MonitorService::Stop() {
    board.SetRunning(false);
    server.reset();
}

HttpResponse MonitorService::Probe(const std::string& target, int seconds) {
    // A target already served answers from its warm session: cameras often allow only two.
    const auto published = board.Read();
    const std::string shown = HidePassword(target);
    // Matches the target as given or, with its password hidden, the stream's URL.
    for (const StreamSnapshot& stream : published->streams) {
        if (stream.camera != target && stream.url != shown) continue;
        HttpResponse response;
        response.contentType = kMetricsContentType;
        response.body = MetricsText({stream}, published->process);
        return response;
    }
    if (!options.probeAny)
        return PlainText(403,
                         "vidsonde: " + shown + " is not one of the targets; --probe-any lets /probe reach others\n");

    // Wrapping the target as [{"targets":["..."]}] lets ParseTargets apply the same options as for
    // a targets list, with the writer doing the quoting.
    JsonWriter list;
    list.BeginArray().BeginObject().Key("targets").BeginArray().String(target).EndArray().EndObject().EndArray();
    TargetsOrError read = ParseTargets(list.Text(), "probe", options.targetOptions, ResolveHostName);
    if (auto* error = std::get_if<std::string>(&read)) return PlainText(400, "vidsonde: " + *error + "\n");
    const auto& targets = std::get<std::vector<MonitorTarget>>(read);
    if (targets.size() != 1) return PlainText(400, "vidsonde: a probe takes one camera, not a range\n");

    auto result = application.StartProbe(targets.front().request, seconds);
    // A 5-second probe may take 15 seconds before it is answered with 503.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) + kProbeSlack;
    while (result.wait_for(100ms) != std::future_status::ready) {
        if (!board.Running() || std::chrono::steady_clock::now() > deadline)
            return PlainText(503, "vidsonde: the probe of " + shown + " did not finish\n");
    }
    std::optional<StreamSnapshot> snapshot;
    try {
        // A promise dropped without a value throws future_error here; the snapshot stays empty and
        // the reply is 503.
        snapshot = result.get();
    } catch (const std::future_error&) {
    }
    if (!snapshot) return PlainText(503, "vidsonde: the probe of " + shown + " could not be started\n");
    HttpResponse response;
    response.contentType = kMetricsContentType;
    response.body = MetricsText({*snapshot}, board.Read()->process);
    return response;
}
