// The targets file read in-process: any bytes as the file's text, host names looked up with a
// resolver that never resolves. Every target it accepts must have a key, and its labels must be
// sorted and unique, since each becomes a label of every series of the stream.
//
// Input: the file's text.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/CommandLine.h"
#include "app/TargetsFile.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const HostResolver never = [](const char*) -> std::optional<uint32_t> { return std::nullopt; };
    const TargetsOrError read = ParseTargets(text, "fuzz.json", DefaultJobOptions(), never);
    if (const auto* targets = std::get_if<std::vector<MonitorTarget>>(&read)) {
        Check(targets->size() <= kMaxJobRequests);
        for (const MonitorTarget& target : *targets) {
            Check(!target.key.empty());
            for (size_t i = 1; i < target.labels.size(); ++i)
                Check(target.labels[i - 1].first < target.labels[i].first);
        }
    } else {
        Check(!std::get<std::string>(read).empty());
    }
    return 0;
}
