#include "app/TargetsFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "common/HidePassword.h"
#include "common/TextHelpers.h"

namespace {

using Json = nlohmann::json;

// A parse message quotes the token it stopped at, which may be a whole unterminated string.
constexpr size_t kMaxParseDetail = 160;
// Enough of a target or a name to find it in the file.
constexpr size_t kMaxQuotedTarget = 100;
constexpr size_t kMaxQuotedName = 100;

/// "a list", "an object", ...: what was found where something else belongs.
const char* Kind(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "a list";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "true or false";
    case Json::value_t::null: return "null";
    default: return "a number";
    }
}

/// Text from the file as a message may quote it: cut short, with bytes that would garble a
/// terminal replaced.
std::string Printable(std::string_view text, size_t limit) {
    std::string shown(text.substr(0, limit));
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) c = '?';
    }
    if (text.size() > limit) shown += "...";
    return shown;
}

/// The library's message without its exception prefix.
std::string ParseDetail(const char* what) {
    std::string_view text(what);
    const size_t prefixEnd = text.find("] ");
    if (prefixEnd != std::string_view::npos) text.remove_prefix(prefixEnd + 2);
    return Printable(text, kMaxParseDetail);
}

/// Prometheus's label name rule, less the names Prometheus keeps for itself ("__...") and the
/// ones every series of ours carries already.
std::optional<std::string> LabelNameFault(std::string_view name) {
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) ||
        !std::all_of(name.begin(), name.end(), word))
        return "is not a label name ([a-zA-Z_][a-zA-Z0-9_]*)";
    if (name.starts_with("__")) return "is reserved (names starting with __ are Prometheus's)";
    if (name == "camera" || name == "url") return "is reserved (every series has it already)";
    return std::nullopt;
}

/// Letters, digits, '-' and '.', with a letter somewhere.
bool IsHostName(std::string_view text) {
    constexpr size_t kMaxHostName = 253;
    if (text.empty() || text.size() > kMaxHostName) return false;
    bool letter = false;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte)) {
            letter = true;
        } else if (!std::isdigit(byte) && c != '-' && c != '.') {
            return false;
        }
    }
    return letter;
}

/// The address of a URL whose host is an IPv4 literal ("rtsp://user:pw@10.0.0.1:8554/x"); 0
/// for a host name, which the stream's own connection looks up.
uint32_t UrlAddress(std::string_view url) {
    std::string_view rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    rest = rest.substr(0, rest.find(':'));
    const std::string host(rest);
    uint32_t address = 0;
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return 0;
    return address;
}

class TargetsParser {
public:
    TargetsParser(std::string_view fileName, const JobOptions& defaults, const HostResolver& resolve)
        : fileName(fileName), defaults(defaults), resolve(resolve) {}

    TargetsOrError Parse(std::string_view text) {
        Json document;
        try {
            document = Json::parse(text.begin(), text.end());
        } catch (const Json::exception& error) {
            // parse_error for the syntax, out_of_range for a number beyond a double.
            return Fault("not JSON: " + ParseDetail(error.what()));
        }
        if (!document.is_array())
            return Fault(std::string("expected a list of {\"targets\": [...], \"labels\": {...}}, found ") +
                         Kind(document));
        for (size_t i = 0; i < document.size(); ++i) {
            entry = i + 1;
            if (auto fault = ReadEntry(document[i])) return *fault;
        }
        return std::move(targets);
    }

private:
    std::string Fault(const std::string& message) const { return std::string(fileName) + ": " + message; }

    std::string EntryFault(const std::string& message) const {
        return Fault("entry " + std::to_string(entry) + ": " + message);
    }

    std::optional<std::string> ReadEntry(const Json& group) {
        if (!group.is_object()) return EntryFault(std::string("expected an object, found ") + Kind(group));
        for (const auto& [name, value] : group.items()) {
            // A misspelt key would drop the labels or targets without a word.
            if (name != "targets" && name != "labels")
                return EntryFault("unknown key \"" + Printable(name, kMaxQuotedName) +
                                  "\" (only \"targets\" and \"labels\")");
        }
        const auto targetList = group.find("targets");
        if (targetList == group.end()) return EntryFault("no \"targets\"");
        if (!targetList->is_array())
            return EntryFault(std::string("\"targets\" is ") + Kind(*targetList) + ", not a list");

        std::vector<std::pair<std::string, std::string>> labels;
        if (const auto labelObject = group.find("labels"); labelObject != group.end()) {
            if (!labelObject->is_object())
                return EntryFault(std::string("\"labels\" is ") + Kind(*labelObject) + ", not an object");
            for (const auto& [name, value] : labelObject->items()) {
                if (auto fault = LabelNameFault(name))
                    return EntryFault("label name \"" + Printable(name, kMaxQuotedName) + "\" " + *fault);
                if (!value.is_string())
                    return EntryFault("label \"" + name + "\" is " + Kind(value) + ", not a string");
                const auto& text = value.get_ref<const std::string&>();
                if (text.size() > kMaxLabelValueBytes)
                    return EntryFault("label \"" + name + "\" is " + std::to_string(text.size()) +
                                      " bytes long, at most " + std::to_string(kMaxLabelValueBytes));
                labels.emplace_back(name, text);
            }
            std::sort(labels.begin(), labels.end());
        }

        for (size_t i = 0; i < targetList->size(); ++i) {
            const Json& target = (*targetList)[i];
            const std::string which = "target " + std::to_string(i + 1);
            if (!target.is_string()) return EntryFault(which + " is " + Kind(target) + ", not a string");
            const auto& text = target.get_ref<const std::string&>();
            if (auto fault = AddTarget(text, labels))
                return EntryFault(which + " '" + Printable(HidePassword(text), kMaxQuotedTarget) + "' " + *fault);
        }
        return std::nullopt;
    }

    /// Adds the jobs of one target text; a fault says what is wrong with it.
    std::optional<std::string> AddTarget(const std::string& text,
                                         const std::vector<std::pair<std::string, std::string>>& labels) {
        if (text.find("://") != std::string::npos) {
            if (!text.starts_with("rtsp://") && !text.starts_with("http://"))
                return "is a URL of another kind (rtsp:// and http:// only)";
            const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
            if (std::any_of(text.begin(), text.end(), blank)) return "is not a URL (blank or control character)";
            const size_t host = text.find("://") + 3;
            if (host == text.size() || std::strchr("/?#@:", text[host]) != nullptr) return "is a URL without a host";
            JobOptions options = defaults;
            options.url = text;
            return Add(text, JobRequest{UrlAddress(text), std::move(options), 0}, labels);
        }
        HostRange range{};
        if (IsHostName(text)) {
            const auto address = resolve(text.c_str());
            if (!address || *address == 0) return "is not a known host name";
            range = {*address, *address};
        } else {
            // A range starts with a whole address: a short form would complete the previous
            // target, and the order of a file's lines should not change which cameras they name.
            const std::string_view first(text.data(), std::min(text.find('-'), text.size()));
            if (std::count(first.begin(), first.end(), '.') == 3) range = ParseHostRange(text, 0);
            if (range.first == 0) return "is not an address, a range or an rtsp:// or http:// URL";
        }
        const uint32_t first = ntohl(range.first);
        const uint32_t last = ntohl(range.last);
        if (last < first) return "is a range that ends before it starts";
        // Refused before a wide range is walked.
        if (targets.size() + (uint64_t(last) - first + 1) > kMaxJobRequests)
            return "makes more than " + std::to_string(kMaxJobRequests) + " jobs with the targets before it";
        for (uint64_t address = first; address <= last; ++address) {
            const uint32_t network = htonl(uint32_t(address));
            if (auto fault = Add(FormatAddress(network), JobRequest{network, defaults, 0}, labels)) return fault;
        }
        return std::nullopt;
    }

    std::optional<std::string> Add(std::string key, JobRequest request,
                                   const std::vector<std::pair<std::string, std::string>>& labels) {
        // The key is the job's identity when the file is read again: two jobs on one key could not
        // be told apart.
        if (targets.size() >= kMaxJobRequests)
            return "makes more than " + std::to_string(kMaxJobRequests) + " jobs with the targets before it";
        const auto [seen, added] = entries.emplace(key, entry);
        if (!added) return "repeats " + HidePassword(key) + " of entry " + std::to_string(seen->second);
        request.index = targets.size();
        targets.push_back(MonitorTarget{std::move(key), std::move(request), labels});
        return std::nullopt;
    }

    std::string_view fileName;
    const JobOptions& defaults;
    const HostResolver& resolve;
    size_t entry = 0;  // from 1, the one being read
    std::vector<MonitorTarget> targets;
    std::unordered_map<std::string, size_t> entries;  // key -> the entry that named it first
};

/// Closes the descriptor it holds.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
    int Get() const { return fd; }

private:
    int fd;
};

}  // namespace

TargetsOrError ParseTargets(std::string_view text, std::string_view fileName, const JobOptions& defaults,
                            const HostResolver& resolve) {
    if (text.size() > kMaxTargetsFileBytes)
        return std::string(fileName) + ": larger than " + std::to_string(kMaxTargetsFileBytes) + " bytes";
    return TargetsParser(fileName, defaults, resolve).Parse(text);
}

TargetsOrError ReadTargetsFile(const std::string& path, const JobOptions& defaults, const HostResolver& resolve) {
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) return path + ": cannot open: " + std::strerror(errno);
    struct stat status {};
    if (fstat(file.Get(), &status) != 0) return path + ": cannot read: " + std::strerror(errno);
    if (!S_ISREG(status.st_mode)) return path + ": not a regular file";
    // One byte beyond the cap tells a file that grew since fstat from one that fits.
    std::string text;
    text.resize(std::min<uint64_t>(uint64_t(status.st_size), kMaxTargetsFileBytes) + 1);
    size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = read(file.Get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return path + ": cannot read: " + std::strerror(errno);
        if (n == 0) break;
        used += size_t(n);
        if (used == text.size() && text.size() <= kMaxTargetsFileBytes) text.resize(kMaxTargetsFileBytes + 1);
    }
    text.resize(used);
    return ParseTargets(text, path, defaults, resolve);
}
