/*
 * Turns video options into the path and query of a live stream request. The transport picks
 * between the HTTP and the media path, and both share AppendVideoParameters, which leaves out
 * options that are unset.
 */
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

const char* CodecName(uint32_t codec) {
    switch (codec) {
    case kCodecH264: return "h264";
    case kCodecH265: return "h265";
    default: return "jpeg";
    }
}

void TarnLiveStreamSpecification::AppendPath(std::string& url) const {
    if (IsHttp(transport)) {
        url += "/tarn-cgi/mjpg/video.cgi?";
        // With no parameter the trailing "?" is removed; otherwise the query starts "?&", as each
        // parameter brings its own "&".
        if (!AppendVideoParameters(url)) url.pop_back();
        return;
    }
    url += "/tarn-media/media.amp?audio=0&videocodec=";
    // The codec is sent even when it is the default, so the parameters after it can all begin with
    // "&".
    url += CodecName(options.codec);
    AppendVideoParameters(url);
    // Reached only for transports other than HTTP, whose branch has returned by now.
    if (cameraNumber != 0) AppendNumber(url, "&camera=", cameraNumber);
}

bool TarnLiveStreamSpecification::IsCompleteUrl() const { return false; }

bool TarnLiveStreamSpecification::AppendVideoParameters(std::string& url) const {
    size_t before = url.size();
    if (!options.resolution.empty()) url += "&resolution=" + options.resolution;
    if (!options.fps.empty()) url += "&fps=" + options.fps;
    if (options.compression != 0) AppendNumber(url, "&compression=", options.compression);
    // The camera takes bitrate settings for its rate-controlled codecs only, on the MJPEG URL
    // as well.
    if (options.codec == kCodecH264 || options.codec == kCodecH265) {
        if (options.bitrate != 0) AppendNumber(url, "&videobitrate=", options.bitrate);
        if (options.maxBitrate != 0) AppendNumber(url, "&videomaxbitrate=", options.maxBitrate);
        // The bound guards the array lookup: 2 sends "framerate", while 4 or more sends nothing.
        if (options.bitratePriority != 0 && options.bitratePriority < kBitratePriorityNames.size()) {
            url += "&videobitratepriority=";
            url += kBitratePriorityNames[options.bitratePriority];
        }
        if (options.keyFrameInterval != 0) AppendNumber(url, "&videokeyframeinterval=", options.keyFrameInterval);
    }
    // Comparing lengths covers every branch above without a flag in each.
    return url.size() != before;
}
