#include "support/CameraFleet.h"

#include <stdexcept>
#include <string>

CameraFleet::CameraFleet(int firstHost, int count, const std::vector<std::string>& args) : firstHost(firstHost) {
    if (count < 1 || firstHost < 1 || firstHost + count - 1 > 254) throw std::invalid_argument("CameraFleet: hosts");
    // The first picks a free port; the others take the same one on their own addresses. Another
    // test's socket bound to that port on all addresses (a client's UDP port, say) may hold it
    // on one of ours meanwhile: the whole fleet then starts again on another port.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        cameras.clear();
        TestCam::Options options;
        options.args = args;
        options.bind = Address(0);
        cameras.push_back(std::make_unique<TestCam>(options));
        options.rtspPort = cameras.front()->rtspPort();
        std::vector<TestCam::Options> rest;
        for (int i = 1; i < count; ++i) {
            options.bind = Address(size_t(i));
            rest.push_back(options);
        }
        try {
            for (auto& camera : TestCam::StartAll(rest)) cameras.push_back(std::move(camera));
            return;
        } catch (const std::runtime_error& error) {
            if (attempt == kAttempts || std::string(error.what()).find("cannot listen") == std::string::npos) throw;
        }
    }
}

std::string CameraFleet::Address(size_t i) const { return "127.0.0." + std::to_string(firstHost + int(i)); }
