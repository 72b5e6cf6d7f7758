/*
 * Passes each frame to the timestamp and key frame audits, after reading from H.26x units what
 * those need: parameter set facts and whether the picture is a B picture.
 */
#include "analysis/FrameAudits.h"

#include "rtp/MediaFrame.h"
#include "rtp/VideoFrameH26x.h"

namespace rtp_debug {

void FrameAudits::Add(const MediaFrame& frame, bool lossBefore) {
    const timespec& arrival = frame.receiveTime;
    bool bPicture = false;
    // Cleared for each frame, so an earlier frame's facts are never reported as this one's.
    frameSps.reset();
    if (frame.kind == FrameKind::H26x) {
        const auto& unit = static_cast<const VideoFrameH26x&>(frame);
        if (unit.hasSps) frameSps = AccessUnitSpsFacts(unit.codec, unit.Bytes());
        if (frameSps) {
            keyFrames.NoteParameterSet(frameSps->size.width, frameSps->size.height, frameSps->profile, arrival);
            // An SPS without timing information leaves the last known rate in place.
            if (frameSps->frameRate) spsRate = frameSps->frameRate;
            if (!describedRate && spsRate) timestamps.SetDeclaredRate(*spsRate);
        }
        // Every unit goes through the reader: H.265 slices need the PPS of an earlier unit.
        if (!unit.noNalUnits) bPicture = slices.Read(unit.codec, unit.Bytes()) == SliceKind::B;
    }
    timestamps.Add(frame.rtpTimestamp, frame.clockRate, arrival, bPicture, lossBefore);
    keyFrames.Add(frame.IsKeyPicture(), arrival);
}

void FrameAudits::Restart() {
    // Only the audits restart; the known rates and the slice reader's state are kept.
    timestamps.Restart();
    keyFrames.Restart();
}

void FrameAudits::SetDescribedRate(std::optional<double> fps) {
    describedRate = fps;
    if (describedRate) timestamps.SetDeclaredRate(*describedRate);
}

}  // namespace rtp_debug
