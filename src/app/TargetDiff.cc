#include "app/TargetDiff.h"

#include <string_view>
#include <unordered_map>

TargetDiff DiffTargets(std::span<const MonitorTarget> running, std::span<const MonitorTarget> wanted) {
    std::unordered_map<std::string_view, size_t> runningByKey;
    runningByKey.reserve(running.size());
    for (size_t i = 0; i < running.size(); ++i) runningByKey.emplace(running[i].key, i);

    TargetDiff diff;
    // A running target is kept when the new list has its key with the same stream.
    std::vector<bool> kept(running.size(), false);
    for (size_t i = 0; i < wanted.size(); ++i) {
        const MonitorTarget& target = wanted[i];
        const auto found = runningByKey.find(target.key);
        // The place in the list (request.index) is not part of the stream: a line moved in the
        // file changes nothing.
        if (found == runningByKey.end() || running[found->second].request.address != target.request.address ||
            running[found->second].request.options != target.request.options) {
            diff.added.push_back(i);
            continue;
        }
        kept[found->second] = true;
        if (running[found->second].labels == target.labels) {
            diff.unchanged.push_back(i);
        } else {
            diff.relabelled.push_back(i);
        }
    }
    for (size_t i = 0; i < running.size(); ++i) {
        if (!kept[i]) diff.removed.push_back(i);
    }
    return diff;
}
