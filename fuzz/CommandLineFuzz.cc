// The command line read in-process: options, addresses, ranges and host names (looked up with
// a resolver that never resolves), then the stream each first and last job asks for.
//
// Input: the arguments after the program name, separated by NUL bytes.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MemoryStream.h"
#include "app/CommandLine.h"

namespace {

// A command line is typed by hand; more arguments only add run time.
constexpr size_t kMaxArguments = 64;

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < text.size() && arguments.size() < kMaxArguments) {
        const size_t end = std::min(text.find('\0', start), text.size());
        arguments.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char*> argv{"vidsonde"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    MemoryStream out;
    uint64_t lookups = 0;
    const HostResolver neverResolves = [&lookups](const char*) -> std::optional<uint32_t> {
        ++lookups;
        return std::nullopt;
    };
    const CommandLineResult result =
        ParseCommandLine(int(argv.size() - 1), argv.data(), out.Stream(), out.Stream(), neverResolves);

    if (result.exitStatus) {
        // The process is to end: after the usage text or an option error, with nothing to run.
        Check(*result.exitStatus == 0 || *result.exitStatus == 255);
        Check(result.requests.empty());
        return 0;
    }
    Check(!result.requests.empty() && result.requests.size() <= kMaxJobRequests);
    Check(lookups <= arguments.size());
    for (const JobRequest* request : {&result.requests.front(), &result.requests.back()}) {
        Check(request->address != 0);
        const auto spec = MakeStreamSpecification(request->options);
        Check(spec != nullptr);
        in_addr address{request->address};
        char host[INET_ADDRSTRLEN] = "";
        Check(inet_ntop(AF_INET, &address, host, sizeof host) != nullptr);
        Check(!spec->MakeUrl(host).empty());
        spec->DisplayUrl(host);
    }
    return 0;
}
