#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

/// The two network namespaces of tools/netns-multicast.sh (camera and client, joined by a veth
/// pair with multicast routed on it), named after this process and a tag so that parallel runs
/// never meet, and removed again however the test ends.
class MulticastNamespaces {
public:
    explicit MulticastNamespaces(const std::string& tag)
        : camera(tag + "-cam-" + std::to_string(getpid())), client(tag + "-cli-" + std::to_string(getpid())) {
        ok = Script("up") == 0;
    }
    ~MulticastNamespaces() { Script("down"); }
    MulticastNamespaces(const MulticastNamespaces&) = delete;
    MulticastNamespaces& operator=(const MulticastNamespaces&) = delete;

    static constexpr const char* kCameraAddress = "169.254.77.1";
    static constexpr const char* kClientAddress = "169.254.77.2";
    static constexpr const char* kCameraInterface = "vscam";
    const std::string camera;
    const std::string client;
    bool ok = false;

private:
    int Script(const char* verb) const {
        const std::string command = std::string(VIDSONDE_SOURCE_DIR "/tools/netns-multicast.sh ") + verb + " " +
                                    camera + " " + client + " >/dev/null";
        return std::system(command.c_str());
    }
};
