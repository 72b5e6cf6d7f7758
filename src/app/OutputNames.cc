/*
 * Works out the output file names of jobs and keeps jobs from writing into one another's files.
 * SeparateSharedOutputs groups the requests by full path, then renames the jobs of each shared
 * path in place, building names with NameWithAddress and checking them against the paths already
 * in use. It must therefore run before the files are opened. Each change is returned for
 * DescribeSharedOutput to put into words.
 */
#include "app/OutputNames.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/TextHelpers.h"

std::string OutputPath(const std::string& directory, const std::string& fileName) {
    if (directory.empty()) return fileName;
    std::string path = directory;
    if (path.back() != '/') path += '/';
    return path + fileName;
}

std::string NameWithAddress(std::string_view fileName, std::string_view address) {
    const size_t slash = fileName.rfind('/');
    const size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    size_t dot = fileName.rfind('.');
    // A dot that starts the last part (".cam") or sits in a directory is no extension.
    if (dot == std::string_view::npos || dot <= base) dot = fileName.size();
    std::string name(fileName.substr(0, dot));
    name += '-';
    name += address;
    name += fileName.substr(dot);
    return name;
}

std::string LineTag(size_t job, std::string_view host) {
    std::string tag = "[" + std::to_string(job) + " ";
    tag += host;
    tag += "] ";
    return tag;
}

bool IsSharedDevice(const std::string& path) {
    struct stat info {};
    // A path that does not exist yet makes stat fail and counts as not shared, so its jobs get
    // separate files.
    return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

std::vector<SharedOutput> SeparateSharedOutputs(std::vector<JobRequest>& requests, const SharedPathCheck& mayShare) {
    // Positions of the jobs on each path, paths in the order they first appear.
    std::map<std::string, std::vector<size_t>> users;
    std::vector<std::string> order;
    for (size_t i = 0; i < requests.size(); ++i) {
        const JobOptions& options = requests[i].options;
        if (options.fileName == "-") continue;
        // Keyed by directory and name together, so equal names in different directories do not
        // clash. Standard output ("-") is left out above and stays common to its jobs.
        auto [entry, added] = users.try_emplace(OutputPath(options.path, options.fileName));
        if (added) order.push_back(entry->first);
        entry->second.push_back(i);
    }
    std::set<std::string> taken;
    // Paths with a single user are reserved before any renaming, so that a derived name cannot
    // land on a file another job keeps.
    for (const auto& [path, jobs] : users) {
        if (jobs.size() == 1) taken.insert(path);
    }

    std::vector<SharedOutput> changed;
    for (const std::string& path : order) {
        const std::vector<size_t>& jobs = users[path];
        if (jobs.size() < 2 || (mayShare && mayShare(path))) continue;
        std::map<uint32_t, size_t> perAddress;
        for (size_t position : jobs) ++perAddress[requests[position].address];
        SharedOutput shared{path, {}, {}};
        for (size_t position : jobs) {
            JobRequest& request = requests[position];
            std::string suffix = FormatAddress(request.address);
            // Two jobs on one camera (two resolutions, say) need more than the address.
            if (perAddress[request.address] > 1) suffix += "-" + std::to_string(request.index);
            std::string name = NameWithAddress(request.options.fileName, suffix);
            if (taken.count(OutputPath(request.options.path, name)) != 0)
                name = NameWithAddress(request.options.fileName, suffix + "-" + std::to_string(request.index));
            // Changes the caller's request, which is what makes the job open the new file.
            request.options.fileName = name;
            const std::string file = OutputPath(request.options.path, name);
            taken.insert(file);
            shared.files.push_back(file);
            shared.jobs.push_back(request.index);
        }
        changed.push_back(std::move(shared));
    }
    return changed;
}

std::string DescribeSharedOutput(const SharedOutput& shared) {
    std::string line = "vidsonde: several streams write to " + shared.path + ": each gets its own file";
    // With 12 files, the first 8 are listed, followed by " ... (12 files)".
    const size_t listed = std::min(shared.files.size(), kListedFiles);
    for (size_t i = 0; i < listed; ++i) line += (i == 0 ? ", " : " ") + shared.files[i];
    if (shared.files.size() > listed) line += " ... (" + std::to_string(shared.files.size()) + " files)";
    return line;
}
