#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

/// A network namespace of the test's own with only its loopback interface up, named after this
/// process and a tag, removed again however the test ends. A camera bound to 0.0.0.0 inside it
/// answers on every 127.x.y.z, so many camera addresses cost one camera; nothing leaves it.
class LoopbackNamespace {
public:
    explicit LoopbackNamespace(const std::string& tag) : name(tag + "-" + std::to_string(getpid())) {
        ok = Run("ip netns add " + name) == 0 && Run("ip netns exec " + name + " ip link set lo up") == 0;
    }
    ~LoopbackNamespace() { Run("ip netns del " + name); }
    LoopbackNamespace(const LoopbackNamespace&) = delete;
    LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;

    /// The command prefix that runs a program inside the namespace (`ip` by full path).
    std::vector<std::string> Prefix() const { return {IpTool(), "netns", "exec", name}; }

    /// `ip` by full path, or empty when iproute2 is missing.
    static std::string IpTool() {
        for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (access(path, X_OK) == 0) return path;
        return {};
    }

    const std::string name;
    bool ok = false;

private:
    static int Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
};
