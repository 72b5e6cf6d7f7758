#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/TestCam.h"

/// Test cameras side by side, one tools/testcam on each address 127.0.0.FIRST, FIRST+1, ...,
/// all on one RTSP port (vidsonde's -x names one port for every host): each camera's log then
/// tells the sessions of one address alone.
class CameraFleet {
public:
    /// Throws std::runtime_error, with the camera's output, when one does not start.
    CameraFleet(int firstHost, int count, const std::vector<std::string>& args = {});

    size_t Size() const { return cameras.size(); }
    int Port() const { return cameras.front()->rtspPort(); }
    /// "127.0.0.N" of camera `i`.
    std::string Address(size_t i) const;
    TestCam& Camera(size_t i) { return *cameras.at(i); }

private:
    int firstHost;
    std::vector<std::unique_ptr<TestCam>> cameras;
};
