#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "camera/StreamSpecification.h"

inline constexpr uint32_t kCodecJpeg = 1;
inline constexpr uint32_t kCodecH264 = 2;
inline constexpr uint32_t kCodecH265 = 3;

/// The camera's name of a codec ("videocodec=" value); an unknown number reads as JPEG.
const char* CodecName(uint32_t codec);

/// Names of the bitrate priorities by index; 0 means "not given" and is never sent.
inline constexpr std::array<const char*, 4> kBitratePriorityNames = {"---", "none", "framerate", "quality"};

/// What a live stream is asked to look like. Every numeric 0 (and empty text) leaves the
/// camera's default, so nothing is sent for it.
struct VideoOptions {
    std::string resolution;  // "XxY", sent unchecked
    std::string fps;         // "25" or "30000/1001"
    uint32_t compression = 0;
    uint32_t codec = kCodecH264;
    uint32_t bitrate = 0;          // kbit/s
    uint32_t maxBitrate = 0;       // kbit/s
    uint32_t bitratePriority = 0;  // index into kBitratePriorityNames
    uint32_t keyFrameInterval = 0;
};

/// The camera's own live stream, its URL built from the video options.
class TarnLiveStreamSpecification : public StreamSpecification {
public:
    TarnLiveStreamSpecification() = default;
    explicit TarnLiveStreamSpecification(VideoOptions options) : options(std::move(options)) {}

    ~TarnLiveStreamSpecification() override = default;
    void AppendPath(std::string& url) const override;
    bool IsCompleteUrl() const override;

    VideoOptions options;
    /// The video source of a multi-source camera; 0 = none, nothing sent.
    uint16_t cameraNumber = 0;

private:
    /// Returns whether anything was appended.
    bool AppendVideoParameters(std::string& url) const;
};
