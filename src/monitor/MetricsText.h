#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "monitor/StreamSnapshot.h"

/// The scrape text in the Prometheus text exposition format 0.0.4: every family with its HELP
/// and TYPE once, in a fixed order, one series per stream labelled `camera`, `url` and then the
/// target's labels. A gauge whose figure is not known is left out for that stream; the
/// per-cause counters carry all causes, 0 included, so that rate() works from the first scrape.
/// The content type of the text MetricsText makes.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const std::vector<StreamSnapshot>& streams, const ProcessSnapshot& process);

/// Appends `value` as a label value between double quotes: backslash, double quote and line
/// feed escaped, bytes that are not UTF-8 replaced by U+FFFD (a scraper refuses the whole text
/// for one bad label).
void AppendLabelValue(std::string& out, std::string_view value);

/// Appends a sample value that reads back as the same double, whatever the locale: "NaN",
/// "+Inf" and "-Inf" for the values that are not finite.
void AppendSampleValue(std::string& out, double value);
