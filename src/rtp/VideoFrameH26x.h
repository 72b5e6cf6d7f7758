#pragma once

#include <memory>
#include <span>
#include <string>

#include "rtp/MediaFrame.h"

/// One H.264/H.265 access unit as an Annex B byte stream, built from RTP payloads (RFC 6184)
/// by its own Append, with flags telling which NAL unit types it holds.
class VideoFrameH26x : public MediaFrame {
public:
    explicit VideoFrameH26x(size_t capacity, const timespec* captureTime = nullptr);

    bool HasSei() const override { return sei != nullptr; }
    std::unique_ptr<std::string> TakeSei() override { return std::move(sei); }
    /// Depacketizes one RTP payload: a single NAL unit or an FU-A/FU-B fragment; aggregation
    /// packets are not opened. Complete after a slice or a last fragment; ParameterSet after
    /// an SPS or PPS; Ignored for what is not taken or does not fit.
    int Append(const uint8_t* bytes, size_t length) override;
    std::unique_ptr<MediaFrame> Clone() const override;
    using MediaFrame::Append;

    bool hasIdr = false;
    bool hasPps = false;
    bool hasSps = false;
    bool hasNonIdrSlice = false;
    bool noNalUnits = true;
    /// The last SEI NAL unit of the access unit, with its start code; kept out of the payload.
    std::unique_ptr<std::string> sei;

private:
    void MarkNalType(uint8_t type);
    /// Appends prefix, body and (when `filler`) the end-of-unit filler, all or nothing.
    bool AppendPieces(std::span<const uint8_t> prefix, std::span<const uint8_t> body, bool filler);
};
