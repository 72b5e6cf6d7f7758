/*
 * Splits Prometheus text into samples line by line and answers lookups over them. Parse reads a
 * name, hands an opening brace to ReadLabels and turns the rest of the line into a number; a line
 * that fails at any step adds no sample. Value, Sum and TargetLabels select through Of, by name
 * and camera label, while Cameras and Plain scan the samples themselves.
 */
#include "support/MetricsScrape.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace {

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be. A
// leading digit is accepted too.
bool NameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

/// Reads `name="value",...}` from `line` at `at` (just past the '{'); false on any fault.
bool ReadLabels(const std::string& line, size_t& at, std::map<std::string, std::string>& labels) {
    while (at < line.size() && line[at] != '}') {
        const size_t start = at;
        while (at < line.size() && NameCharacter(line[at])) ++at;
        // The bound on at + 1 comes before both reads, so a line cut off after the name or the '='
        // fails instead of being read past its end.
        if (at == start || at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"') return false;
        const std::string name = line.substr(start, at - start);
        at += 2;
        std::string value;
        for (;; ++at) {
            if (at >= line.size()) return false;
            const char c = line[at];
            if (c == '"') break;
            if (c != '\\') {
                value += c;
                continue;
            }
            // Steps onto the escaped character; the loop's own ++at then moves past it. A line
            // that ends in a backslash fails here.
            if (++at >= line.size()) return false;
            switch (line[at]) {
            case '\\': value += '\\'; break;
            case '"': value += '"'; break;
            case 'n': value += '\n'; break;
            default: return false;
            }
        }
        ++at;  // the closing quote
        // emplace refuses a name already present, so a repeated label fails the whole line rather
        // than keeping one of its values.
        if (!labels.emplace(name, value).second) return false;
        // The comma is taken with the pair before it, so a trailing one, as in {a="1",}, is
        // accepted.
        if (at < line.size() && line[at] == ',') ++at;
    }
    if (at >= line.size()) return false;
    ++at;  // the closing brace
    return true;
}

}  // namespace

MetricsScrape MetricsScrape::Parse(std::string_view text) {
    MetricsScrape scrape;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        MetricSample sample;
        size_t at = 0;
        while (at < line.size() && NameCharacter(line[at])) ++at;
        sample.name = line.substr(0, at);
        bool read = !sample.name.empty();
        if (read && at < line.size() && line[at] == '{') {
            ++at;
            read = ReadLabels(line, at, sample.labels);
        }
        if (read) read = at < line.size() && line[at] == ' ';
        if (read) {
            const std::string value = line.substr(at + 1);
            char* end = nullptr;
            sample.value = std::strtod(value.c_str(), &end);
            // strtod must use up the whole rest of the line: "1.5" passes, but "1 1700" stops at
            // the space and is refused, so a sample with a timestamp counts as an error.
            read = !value.empty() && end == value.c_str() + value.size();
        }
        if (!read) {
            // Keeps the first bad line only; reading goes on, so later samples are still
            // collected.
            if (scrape.error.empty()) scrape.error = "not a sample: [" + line + "]";
            continue;
        }
        scrape.samples.push_back(std::move(sample));
    }
    return scrape;
}

// The pointers lead into samples and hold only while this scrape lives unchanged. A sample without
// a camera label is never found, not even for an empty camera.
std::vector<const MetricSample*> MetricsScrape::Of(std::string_view name, std::string_view camera) const {
    std::vector<const MetricSample*> found;
    for (const MetricSample& sample : samples) {
        if (sample.name != name) continue;
        const auto label = sample.labels.find("camera");
        if (label != sample.labels.end() && label->second == camera) found.push_back(&sample);
    }
    return found;
}

std::optional<double> MetricsScrape::Value(std::string_view name, std::string_view camera) const {
    const auto found = Of(name, camera);
    if (found.size() != 1) return std::nullopt;
    return found.front()->value;
}

double MetricsScrape::Sum(std::string_view name, std::string_view camera) const {
    double sum = 0;
    for (const MetricSample* sample : Of(name, camera)) sum += sample->value;
    return sum;
}

std::set<std::string> MetricsScrape::Cameras(std::string_view name) const {
    std::set<std::string> cameras;
    for (const MetricSample& sample : samples) {
        const auto label = sample.labels.find("camera");
        if (sample.name == name && label != sample.labels.end()) cameras.insert(label->second);
    }
    return cameras;
}

std::optional<std::map<std::string, std::string>> MetricsScrape::TargetLabels(std::string_view name,
                                                                              std::string_view camera) const {
    const auto found = Of(name, camera);
    if (found.size() != 1) return std::nullopt;
    std::map<std::string, std::string> labels = found.front()->labels;
    labels.erase("camera");
    labels.erase("url");
    return labels;
}

// A second unlabelled sample of the same name makes the answer nullopt, since neither can be
// preferred.
std::optional<double> MetricsScrape::Plain(std::string_view name) const {
    std::optional<double> value;
    for (const MetricSample& sample : samples) {
        if (sample.name != name || !sample.labels.empty()) continue;
        if (value) return std::nullopt;
        value = sample.value;
    }
    return value;
}
