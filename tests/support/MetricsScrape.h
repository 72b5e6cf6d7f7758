#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

/// One sample of a scrape: `name{labels} value`.
struct MetricSample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

/// The samples of a Prometheus text exposition, read by a parser of the test's own rather than
/// by vidsonde's writer: label values with their escapes undone, values as numbers.
class MetricsScrape {
public:
    /// Reads every line; the first that is neither a comment nor a sample is named in Error().
    static MetricsScrape Parse(std::string_view text);

    const std::vector<MetricSample>& Samples() const { return samples; }
    /// Empty when every line was read.
    const std::string& Error() const { return error; }

    /// The value of the one sample `name` of `camera` (its label camera="..."); none when it has
    /// no such sample or several.
    std::optional<double> Value(std::string_view name, std::string_view camera) const;
    /// The sum over the samples `name` of `camera`, e.g. a counter over all its causes.
    double Sum(std::string_view name, std::string_view camera) const;
    /// The cameras with a sample `name`.
    std::set<std::string> Cameras(std::string_view name) const;
    /// The labels of `camera`'s one sample `name` other than camera and url: its target's labels.
    std::optional<std::map<std::string, std::string>> TargetLabels(std::string_view name,
                                                                   std::string_view camera) const;
    /// The value of the one sample `name` without labels, e.g. vidsonde_streams.
    std::optional<double> Plain(std::string_view name) const;

private:
    std::vector<const MetricSample*> Of(std::string_view name, std::string_view camera) const;

    std::vector<MetricSample> samples;
    std::string error;
};
