#include "camera/TarnLiveStreamSpecification.h"

namespace {
bool IsHttp(int32_t transport) {
    auto kind = static_cast<StreamTransport>(transport);
    return kind == StreamTransport::HttpMultipart || kind == StreamTransport::HttpCommands;
}

void AppendNumber(std::string& url, const char* name, uint32_t value) {
    url += name;
    url += std::to_string(value);
}
}  // namespace

void TarnLiveStreamSpecification::AppendPath(std::string& url) const {
    if (IsHttp(transport)) {
        url += "/tarn-cgi/mjpg/video.cgi?";
        if (!AppendVideoParameters(url)) url.pop_back();
        return;
    }
    url += "/tarn-media/media.amp?audio=0&videocodec=";
    url += options.codec == kCodecH264 ? "h264" : "jpeg";
    AppendVideoParameters(url);
    if (cameraNumber != 0) AppendNumber(url, "&camera=", cameraNumber);
}

bool TarnLiveStreamSpecification::IsCompleteUrl() const { return false; }

bool TarnLiveStreamSpecification::AppendVideoParameters(std::string& url) const {
    size_t before = url.size();
    if (!options.resolution.empty()) url += "&resolution=" + options.resolution;
    if (!options.fps.empty()) url += "&fps=" + options.fps;
    if (options.compression != 0) AppendNumber(url, "&compression=", options.compression);
    // The camera takes bitrate settings for H.264 only, on the MJPEG URL as well.
    if (options.codec == kCodecH264) {
        if (options.bitrate != 0) AppendNumber(url, "&videobitrate=", options.bitrate);
        if (options.maxBitrate != 0) AppendNumber(url, "&videomaxbitrate=", options.maxBitrate);
        if (options.bitratePriority != 0 && options.bitratePriority < kBitratePriorityNames.size()) {
            url += "&videobitratepriority=";
            url += kBitratePriorityNames[options.bitratePriority];
        }
        if (options.keyFrameInterval != 0) AppendNumber(url, "&videokeyframeinterval=", options.keyFrameInterval);
    }
    return url.size() != before;
}
