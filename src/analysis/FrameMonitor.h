#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

class MediaFrame;

namespace rtp_debug {

/// The NAL unit types of an H.26x access unit that a frame line names.
struct NalSummary {
    bool idr = false;
    bool vps = false;
    bool sps = false;
    bool pps = false;
    bool sei = false;
};

/// The per-frame timing line of a job (-M): frame number, capture time of day, receive and
/// capture intervals, their accumulated difference (ADT), size and, for H.26x, the NAL units
/// present with the distance to the last IDR frame. Holds the state that runs across frames.
class FrameMonitor {
public:
    /// Explains the columns; printed once per process before the first column header.
    static constexpr std::string_view kLegend =
        "Frame monitor columns have the following meaning:\n\n"
        "Frame #\t\t#th frame since monitoring started\n"
        "Time\t\tInterpolated time on camera based on time from RTSP PLAY and RTP timestamps\n"
        "Receive dt\tTime (ms) since start of receiving previous frame\n"
        "Capture dt\tTime (ms) since previous capture (RTP timestamp)\n"
        "ADT\t\tAccumulated delta-t (ms) between receiver time and interpolated camera time\n"
        "Size\t\tSize in bytes of the frame\n"
        "NAL units\tH.26x: the NAL units in the frame (IDR VPS SPS PPS SEI), then, unless it is an IDR\n"
        "\t\tframe, the count of frames since the last IDR frame (since the first frame before one);\n"
        "\t\tJPEG: IDR on every frame, since each image decodes on its own\n\n"
        "The lines show the whole frames the job got while the stream played, up to the end of the\n"
        "run. The closing table's Frames also counts the frames broken by lost packets (its Dropped)\n"
        "and those put together while the stream was not playing (before the answer to PLAY, or\n"
        "before a restart), so it can be higher.\n\n";

    /// Starts every frame line from now on (--tag); empty by default.
    void SetTag(std::string text) { tag = std::move(text); }

    /// The legend, then the column header with its underline.
    static void PrintLegend(FILE* out);
    static void PrintColumnHeader(FILE* out);

    /// CLOCK_REALTIME minus CLOCK_MONOTONIC now: added to a monotonic stamp it gives the
    /// time of day.
    static timespec RealtimeOffset();

    /// Prints the line of `frame`, which is frame number FrameCount(). For an H.26x access unit
    /// with NAL units the line names them, and a JPEG image is marked as a key frame; only then
    /// is the result true (the frame is worth decoding). `realtimeOffset` turns monotonic stamps into time of day.
    bool PrintLine(FILE* out, const MediaFrame& frame, const timespec& realtimeOffset);
    /// The same with the NAL part given: none when `nals` is null.
    bool PrintLine(FILE* out, const MediaFrame& frame, const NalSummary* nals, const timespec& realtimeOffset);

    /// Takes the frame's stamps as the previous ones and counts it; for every frame, printed
    /// or not.
    void Advance(const MediaFrame& frame);

    uint64_t FrameCount() const { return frameCount; }
    double AccumulatedDeltaMs() const { return accumulatedDeltaMs; }
    int32_t FramesSinceIdr() const { return framesSinceIdr; }

private:
    std::string tag;
    timespec lastReceiveTime{};
    timespec lastCaptureTime{};
    double accumulatedDeltaMs = 0;
    int32_t framesSinceIdr = 0;
    uint64_t frameCount = 0;
};

}  // namespace rtp_debug
