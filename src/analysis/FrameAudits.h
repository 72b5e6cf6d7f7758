#pragma once

#include <ctime>
#include <optional>

#include "analysis/KeyFrameAudit.h"
#include "analysis/TimestampAudit.h"
#include "rtp/SliceType.h"
#include "rtp/SpsFacts.h"

class MediaFrame;

namespace rtp_debug {

/// The per-frame audits of one stream: its RTP timestamps and its key frames, with what its
/// own parameter sets declare (frame rate, picture size, profile). Pure logic: the caller
/// passes each frame in arrival order.
class FrameAudits {
public:
    /// One whole frame; `lossBefore`: packets were lost since the frame before.
    void Add(const MediaFrame& frame, bool lossBefore);
    /// The stream was set up again: nothing runs across the pause.
    void Restart();
    /// The frame rate the session description declares, if any: it wins over the SPS.
    void SetDescribedRate(std::optional<double> fps);

    const TimestampAudit& Timestamps() const { return timestamps; }
    const KeyFrameAudit& KeyFrames() const { return keyFrames; }
    std::optional<double> DescribedRate() const { return describedRate; }
    /// The frame rate of the latest SPS's timing information, if it had one.
    std::optional<double> SpsRate() const { return spsRate; }
    /// What the SPS of the frame last added told, if it brought a readable one.
    const std::optional<SpsFacts>& FrameSps() const { return frameSps; }

private:
    TimestampAudit timestamps;
    KeyFrameAudit keyFrames;
    SliceTypeReader slices;
    std::optional<double> describedRate;
    std::optional<double> spsRate;
    std::optional<SpsFacts> frameSps;
};

}  // namespace rtp_debug
