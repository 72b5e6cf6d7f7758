#include "support/CameraFleet.h"

#include <stdexcept>

CameraFleet::CameraFleet(int firstHost, int count, const std::vector<std::string>& args) : firstHost(firstHost) {
    if (count < 1 || firstHost < 1 || firstHost + count - 1 > 254) throw std::invalid_argument("CameraFleet: hosts");
    // The first picks a free port; the others take the same one on their own addresses.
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
    for (auto& camera : TestCam::StartAll(rest)) cameras.push_back(std::move(camera));
}

std::string CameraFleet::Address(size_t i) const { return "127.0.0." + std::to_string(firstHost + int(i)); }
