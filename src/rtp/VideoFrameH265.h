#pragma once

#include "rtp/VideoFrameH26x.h"

/// An H.265 access unit, depacketized from RTP payloads by the rules of RFC 7798: single NAL
/// units and fragmentation units; aggregation packets are opened by the parser.
class VideoFrameH265 : public VideoFrameH26x {
public:
    explicit VideoFrameH265(size_t capacity, const timespec* captureTime = nullptr);

    /// One NAL unit or fragment. Complete after a slice (VCL unit) or its last fragment;
    /// HeldOpen after anything else that was taken; Ignored for PACI, unspecified types and
    /// what does not fit.
    int Append(const uint8_t* bytes, size_t length) override;
    std::unique_ptr<MediaFrame> Clone() const override;
    using MediaFrame::Append;
};
