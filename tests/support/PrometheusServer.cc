/*
 * Runs a Prometheus process against one target and reads values back through its HTTP API. The
 * constructor writes the config, starts the binary and polls its readiness URL, throwing if that
 * fails, so a constructed object has answered at least once. Query does the HTTP and JSON work;
 * Value narrows its answer to a single number, and WaitForValue polls Value.
 */
#include "support/PrometheusServer.h"

#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "support/HttpFetch.h"
#include "support/LocalPort.h"
#include "support/TestCam.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStopTimeout = 10s;
constexpr auto kPollInterval = 200ms;
constexpr long kQueryTimeoutSeconds = 10;

// Every second, as a dashboard of a fleet would not, so that a test sees a change within one.
constexpr const char* kConfig = R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: %s
    static_configs:
      - targets: ['%s']
)";

// Leaves only letters, digits and - _ . ~ as they are, so PromQL's braces, quotes and plus signs
// survive in the query string: a '"' (0x22) becomes %22. Bytes are taken as unsigned, which keeps
// c >> 4 within the 16 digits of kHex.
std::string PercentEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

double UnixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string PromqlString(const std::string& text) {
    // JSON's string escapes are a subset of PromQL's, so a JSON string is a PromQL string.
    return nlohmann::json(text).dump();
}

PrometheusServer::PrometheusServer(const std::string& target) {
    port_ = UnusedLocalPort();
    if (directory_.Path().empty() || port_ == 0) throw std::runtime_error("prometheus: no directory or port");
    char config[1024];
    // The arguments follow the order of the two %s in kConfig: job name, then target.
    std::snprintf(config, sizeof config, kConfig, kJob, target.c_str());
    if (!directory_.Write("prometheus.yml", config)) throw std::runtime_error("prometheus: cannot write its config");
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        kBinary, "--config.file=" + directory_.File("prometheus.yml"), "--storage.tsdb.path=" + directory_.File("data"),
        "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
    const std::string ready = "http://127.0.0.1:" + std::to_string(port_) + "/-/ready";
    // The wait also ends when the process exits, so a refused start is reported at once instead of
    // after kReadyTimeout. `up` alone therefore does not mean ready, and the exit check is
    // repeated below.
    const bool up = WaitFor(
        [&] {
            FetchOptions options;
            options.timeoutSeconds = 2;
            const FetchResult answer = Fetch(ready, options);
            return (answer.code == CURLE_OK && answer.status == 200) || process_->Wait(0ms) >= 0;
        },
        kReadyTimeout);
    if (!up || process_->Wait(0ms) >= 0)
        throw std::runtime_error("prometheus did not get ready on port " + std::to_string(port_) + "; its output:\n" +
                                 process_->Output());
}

PrometheusServer::~PrometheusServer() {
    // SIGTERM and a bounded wait give Prometheus time to close its store before process_ is reset.
    // The directory holding that store is a member and goes only after this body has run.
    process_->Signal(SIGTERM);
    process_->Wait(kStopTimeout);
    // A Prometheus that lingers is killed by ChildProcess; its store goes with the directory.
    process_.reset();
}

std::optional<std::vector<PrometheusSample>> PrometheusServer::Query(const std::string& promql, std::string* error,
                                                                     std::optional<double> atUnix) {
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query?query=" + PercentEncoded(promql);
    if (atUnix) {
        char time[32];
        // Fixed notation with milliseconds: 1700000000.5 is sent as 1700000000.500, where a
        // shorter default format could round the seconds away.
        std::snprintf(time, sizeof time, "%.3f", *atUnix);
        url += "&time=" + std::string(time);
    }
    FetchOptions options;
    options.timeoutSeconds = kQueryTimeoutSeconds;
    const FetchResult answer = Fetch(url, options);
    // Puts the query in front of the reason, so a failure message shows which expression it
    // belongs to.
    const auto fail = [&](const std::string& why) -> std::optional<std::vector<PrometheusSample>> {
        if (error != nullptr) *error = promql + ": " + why;
        return std::nullopt;
    };
    if (answer.code != CURLE_OK) return fail(curl_easy_strerror(answer.code));
    // With exceptions turned off, a malformed body gives a discarded value, which the next line
    // turns into an ordinary failure.
    const nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return fail("not JSON: " + answer.body);
    // The HTTP status is not looked at: a refused query is recognised by its JSON status, and the
    // whole body, with Prometheus's own explanation, becomes the reason.
    if (json.value("status", "") != "success") return fail(answer.body);
    const nlohmann::json& data = json["data"];
    // Scalar and range answers have another shape than the list of series read below, so they are
    // refused here.
    if (data.value("resultType", "") != "vector") return fail("not a vector: " + answer.body);
    std::vector<PrometheusSample> samples;
    for (const nlohmann::json& series : data["result"]) {
        PrometheusSample sample;
        for (const auto& [name, value] : series["metric"].items())
            if (name != "__name__") sample.labels[name] = value.get<std::string>();
        // The value comes as [time, "text"], the text being Go's formatting of the float.
        sample.value = std::strtod(series["value"][1].get<std::string>().c_str(), nullptr);
        samples.push_back(std::move(sample));
    }
    return samples;
}

// An empty answer, several series and a failed query all give nullopt, and the reason is dropped;
// call Query with `error` to tell them apart.
std::optional<double> PrometheusServer::Value(const std::string& promql, std::optional<double> atUnix) {
    const auto samples = Query(promql, nullptr, atUnix);
    if (!samples || samples->size() != 1) return std::nullopt;
    return samples->front().value;
}

bool PrometheusServer::WaitForValue(const std::string& promql, const std::function<bool(double)>& holds,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A missing value counts as not yet, so a series that has not been scraped so far is waited
    // for. The query comes before the deadline check, so it runs at least once.
    for (;;) {
        const auto value = Value(promql);
        if (value && holds(*value)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}
