/*
 * Answers the monitor's HTTP requests by path. Handle is the entry: it takes what it needs from
 * the board or passes the request to Probe, which checks the query before it calls the supplied
 * probe function. Unusable input gets a 4xx answer whose text says what was wrong. Answering
 * changes no member of the object, so calls on several connection threads share just the board and
 * the probe function.
 */
#include "monitor/MonitorEndpoints.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "monitor/MetricsText.h"
#include "monitor/StatusPage.h"

namespace {

HttpResponse Answer(int status, std::string contentType, std::string body) {
    HttpResponse response;
    response.status = status;
    response.contentType = std::move(contentType);
    response.body = std::move(body);
    return response;
}

// Adds the newline that PlainText leaves to its caller, so the messages below are written without
// one.
HttpResponse PlainAnswer(int status, std::string body) { return PlainText(status, std::move(body) + "\n"); }

/// The value of the query parameter `name`; none when absent. Given twice, it is ambiguous:
/// `twice` is set.
std::optional<std::string> QueryValue(const HttpRequest& request, std::string_view name, bool& twice) {
    std::optional<std::string> value;
    for (const auto& [key, text] : request.query) {
        if (key != name) continue;
        // `twice` is set but never cleared, so one flag can serve several calls in a row, as in
        // Probe.
        if (value) twice = true;
        value = text;
    }
    return value;
}

/// A whole number in [low, high] with nothing around it, or none.
std::optional<int> WholeNumber(std::string_view text, int low, int high) {
    int value = 0;
    // from_chars skips no blanks and takes no plus sign. "5s" stops before the "s" and fails the
    // end check, "" is an error, and so is a number too large for int.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
    return value;
}

/// The stream objects as one JSON array, in the order published.
std::string StreamsJson(const std::vector<StreamSnapshot>& streams) {
    // Two brackets and at most one comma per stream.
    size_t bytes = 2;
    for (const StreamSnapshot& stream : streams) bytes += stream.json.size() + 1;
    std::string out;
    out.reserve(bytes);
    out += '[';
    bool first = true;
    for (const StreamSnapshot& stream : streams) {
        // A snapshot without its object would make the array invalid JSON for every reader.
        if (stream.json.empty()) continue;
        // The comma depends on what was written, not on the index, since the first snapshots may
        // have been skipped.
        if (!first) out += ',';
        out += stream.json;
        first = false;
    }
    out += ']';
    return out;
}

}  // namespace

HttpResponse MonitorEndpoints::Handle(const HttpRequest& request) const {
    const std::string& path = request.path;
    if (path == "/metrics") {
        // Read once and held until the answer is built, so that the stream and process figures
        // come from the same publication.
        const auto published = board.Read();
        board.NoteScrape();
        return Answer(200, kMetricsContentType, MetricsText(published->streams, published->process));
    }
    if (path == "/probe") return Probe(request);
    if (path == "/streams") return Answer(200, "application/json", StreamsJson(board.Read()->streams));
    if (path == "/healthz") return board.Healthy() ? PlainAnswer(200, "ok") : PlainAnswer(503, "not running");
    if (path == "/") return Answer(200, "text/html; charset=utf-8", std::string(StatusPageHtml()));
    return PlainAnswer(404, "no such page: " + path + " (try /, /metrics, /streams, /probe, /healthz)");
}

HttpHandler MonitorEndpoints::Handler() const {
    return [this](const HttpRequest& request) { return Handle(request); };
}

HttpResponse MonitorEndpoints::Probe(const HttpRequest& request) const {
    // Checked before the query, so without a probe function even a malformed request gets 501.
    if (!probe) return PlainAnswer(501, "probing is not available here");
    bool twice = false;
    const std::optional<std::string> target = QueryValue(request, "target", twice);
    const std::optional<std::string> secondsText = QueryValue(request, "seconds", twice);
    if (twice) return PlainAnswer(400, "give target and seconds once each");
    if (!target || target->empty()) return PlainAnswer(400, "missing target: /probe?target=ADDRESS_OR_URL&seconds=N");
    int seconds = kDefaultProbeSeconds;
    // "seconds=" with nothing after it counts as given and gets 400, not the default; 0 and 61 are
    // refused too rather than moved into the range.
    if (secondsText) {
        const std::optional<int> value = WholeNumber(*secondsText, 1, kMaxProbeSeconds);
        if (!value) {
            return PlainAnswer(400, "seconds must be a whole number from 1 to " + std::to_string(kMaxProbeSeconds) +
                                        ", not [" + *secondsText + "]");
        }
        seconds = *value;
    }
    // Runs on the calling thread and returns when the session is over; its answer is passed on
    // unchanged.
    return probe(*target, seconds);
}
