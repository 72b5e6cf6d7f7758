#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TemporaryDirectory.h"

/// One series of a query's answer, as Prometheus returns it.
struct PrometheusSample {
    std::map<std::string, std::string> labels;  ///< without __name__
    double value = 0;
};

/// Runs Debian's Prometheus for the life of the object: on a free port of 127.0.0.1, with a store
/// of its own, scraping one target every second. Values are read back through its HTTP API, the
/// way a dashboard would read them. Every wait is bounded.
class PrometheusServer {
public:
    static constexpr const char* kBinary = "/usr/bin/prometheus";
    static constexpr const char* kJob = "vidsonde";
    static constexpr std::chrono::seconds kReadyTimeout{20};

    /// `target`: HOST:PORT to scrape at /metrics. Throws std::runtime_error, with Prometheus's
    /// output, when it is not ready in time.
    explicit PrometheusServer(const std::string& target);
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    int Port() const { return port_; }

    /// An instant query (of a vector), evaluated now or at `atUnix`. nullopt, with the reason in
    /// `error` when given, when Prometheus cannot be reached or refuses the query.
    std::optional<std::vector<PrometheusSample>> Query(const std::string& promql, std::string* error = nullptr,
                                                       std::optional<double> atUnix = std::nullopt);
    /// The value of a query that answers with exactly one series; nullopt otherwise.
    std::optional<double> Value(const std::string& promql, std::optional<double> atUnix = std::nullopt);
    /// Polls `promql` until it answers with one series whose value satisfies `holds`, or `timeout`
    /// passes; returns whether it did.
    bool WaitForValue(const std::string& promql, const std::function<bool(double)>& holds,
                      std::chrono::milliseconds timeout);

    /// What Prometheus printed, for failure messages.
    std::string Output() { return process_ ? process_->Output() : std::string(); }

private:
    TemporaryDirectory directory_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

/// The wall clock in seconds since 1970, as Prometheus writes its times.
double UnixNow();

/// `text` as a PromQL string literal, quotes included.
std::string PromqlString(const std::string& text);
