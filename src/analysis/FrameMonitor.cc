/*
 * Prints one text line per media frame with its number, time of day, intervals and size, and for
 * H.26x and JPEG the key-frame marks. The public PrintLine sorts out the frame kind and hands a
 * NAL summary, or null, to the overload that does the printing. Intervals are measured against the
 * stamps stored by Advance, so a caller prints a frame first and advances afterwards. Printing
 * itself also changes state: the accumulated difference and the distance to the last IDR frame
 * move on with each printed line.
 */
#include "analysis/FrameMonitor.h"

#include <string>

#include "common/OutputLines.h"
#include "common/TimeHelpers.h"
#include "rtp/MediaFrame.h"
#include "rtp/VideoFrameH26x.h"

namespace rtp_debug {

namespace {

constexpr long kNanosPerSecond = 1000000000L;

// One carry is enough when both nanosecond parts lie within a second of zero: 5 s 700000000 ns
// plus 2 s 600000000 ns gives 7 s 1300000000 ns, stored as 8 s 300000000 ns. The negative branch
// borrows a second in the same way for an offset with negative nanoseconds.
timespec AddTimespec(const timespec& a, const timespec& b) {
    timespec sum{a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
    if (sum.tv_nsec >= kNanosPerSecond) {
        sum.tv_sec += 1;
        sum.tv_nsec -= kNanosPerSecond;
    } else if (sum.tv_nsec < 0) {
        sum.tv_sec -= 1;
        sum.tv_nsec += kNanosPerSecond;
    }
    return sum;
}

}  // namespace

void FrameMonitor::PrintLegend(FILE* out) {
    fwrite(kLegend.data(), 1, kLegend.size(), out);
    PrintColumnHeader(out);
}

void FrameMonitor::PrintColumnHeader(FILE* out) {
    fprintf(out, "%-*s %-*s %-*s %-*s %-*s %s\n", 10, "Frame #", 23, "Time", 10, "Receive dt", 10, "Capture dt", 10,
            "ADT", "Size");
    // Longer than the widest column (23), since the precision in the format below cuts each
    // underline out of this one string.
    const std::string rule(55, '=');
    const char* r = rule.c_str();
    fprintf(out, "%*.*s %*.*s %*.*s %*.*s %*.*s %*.*s\n", 10, 10, r, 23, 23, r, 10, 10, r, 10, 10, r, 10, 10, r, 6, 6,
            r);
}

timespec FrameMonitor::RealtimeOffset() {
    const timespec monotonic = MonotonicNow();
    const timespec realtime = RealtimeNow();
    const TimespecDiff diff = DiffTimespec(monotonic, realtime);
    return timespec{time_t(diff.seconds), long(diff.nanoseconds)};
}

bool FrameMonitor::PrintLine(FILE* out, const MediaFrame& frame, const timespec& realtimeOffset) {
    if (frame.kind == FrameKind::Jpeg) {
        // Every JPEG image decodes on its own: marked as a key frame, as an IDR picture is.
        const NalSummary key{.idr = true};
        return PrintLine(out, frame, &key, realtimeOffset);
    }
    const auto* unit = dynamic_cast<const VideoFrameH26x*>(&frame);
    if (unit == nullptr || unit->noNalUnits) return PrintLine(out, frame, nullptr, realtimeOffset);
    const NalSummary nals{
        .idr = unit->hasIdr, .vps = unit->hasVps, .sps = unit->hasSps, .pps = unit->hasPps, .sei = unit->HasSei()};
    return PrintLine(out, frame, &nals, realtimeOffset);
}

bool FrameMonitor::PrintLine(FILE* out, const MediaFrame& frame, const NalSummary* nals,
                             const timespec& realtimeOffset) {
    double receiveDt = 0;
    double captureDt = 0;
    // The first frame has no predecessor, so both intervals stay 0 and add nothing to the sum.
    if (frameCount > 0) {
        receiveDt = DiffTimespec(lastReceiveTime, frame.receiveTime).FractionalMilliseconds();
        captureDt = DiffTimespec(lastCaptureTime, frame.captureTime).FractionalMilliseconds();
    }
    // A frame received 50 ms after the last one but captured 40 ms after it adds 10; a later frame
    // that catches up takes it off again.
    accumulatedDeltaMs += receiveDt - captureDt;

    // The capture time is on the monotonic clock; shown as time of day. Frames without one
    // (multipart JPEG) show when they arrived instead of the boot time.
    const timespec& stamp = IsZero(frame.captureTime) ? frame.receiveTime : frame.captureTime;
    char timeText[64];
    if (FormatLocalTime(timeText, sizeof timeText, AddTimespec(stamp, realtimeOffset)) == -1) {
        timeText[0] = 'x';
        timeText[1] = '\0';
    }
    fprintf(out, "%s%0*lu %*s %*.3f %*.3f %*.3f %*zu", tag.c_str(), 10, static_cast<unsigned long>(frameCount), 18,
            timeText, 10, receiveDt, 10, captureDt, 10, accumulatedDeltaMs, 6, frame.Size());

    if (nals != nullptr) {
        char countText[16] = "";
        if (nals->idr) {
            framesSinceIdr = 0;
        } else {
            // Counted in unsigned arithmetic because signed overflow is undefined; a count that
            // wraps round to 0 is not printed.
            framesSinceIdr = static_cast<int32_t>(static_cast<uint32_t>(framesSinceIdr) + 1);
            if (framesSinceIdr != 0) snprintf(countText, sizeof countText, " %i", framesSinceIdr);
        }
        fprintf(out, "%s%s%s%s%s%s", nals->idr ? " IDR" : "", nals->vps ? " VPS" : "", nals->sps ? " SPS" : "",
                nals->pps ? " PPS" : "", nals->sei ? " SEI" : "", countText);
    }
    fputc('\n', out);
    FlushLines(out);
    return nals != nullptr;
}

// Calling this before PrintLine for the same frame would make both of its intervals 0.
void FrameMonitor::Advance(const MediaFrame& frame) {
    lastReceiveTime = frame.receiveTime;
    frameCount += 1;
    lastCaptureTime = frame.captureTime;
}

}  // namespace rtp_debug
