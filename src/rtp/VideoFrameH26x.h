#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtp/MediaFrame.h"

/// The coding of an access unit; decides how it is decoded and how its NAL units are named.
enum class H26xCodec : uint8_t { H264, H265 };

/// The codec as the results and the camera URLs spell it: "h264", "h265".
const char* Name(H26xCodec codec);

/// What a NAL unit is to its access unit, whatever its codec numbers it.
enum class NalRole { KeySlice, Slice, Vps, Sps, Pps, Sei, Delimiter, Other };

/// One H.264/H.265 access unit as an Annex B byte stream, built from RTP payloads by its own
/// Append, with flags telling which NAL unit types it holds. The base depacketizes H.264
/// (RFC 6184); VideoFrameH265 replaces Append for H.265.
class VideoFrameH26x : public MediaFrame {
public:
    /// Largest SEI kept; a camera that sends more loses that SEI.
    static constexpr size_t kMaxSeiBytes = 64 * 1024;

    explicit VideoFrameH26x(size_t capacity, const timespec* captureTime = nullptr);

    bool HasSei() const override { return sei != nullptr; }
    std::unique_ptr<std::string> TakeSei() override { return std::move(sei); }
    /// Depacketizes one H.264 NAL unit or FU-A/FU-B fragment; aggregation packets are opened
    /// by the parser and not here. Complete after a slice or its last fragment; HeldOpen after
    /// anything else that was taken (parameter sets, SEI, delimiters); Ignored for what is not
    /// taken or does not fit.
    int Append(const uint8_t* bytes, size_t length) override;
    std::unique_ptr<MediaFrame> Clone() const override;
    /// A key slice and no other slice: parameter sets or SEI alone make no key picture.
    bool IsKeyPicture() const override { return keyFrame && hasIdr; }
    using MediaFrame::Append;

    H26xCodec codec = H26xCodec::H264;
    bool hasIdr = false;  // a key slice: IDR in H.264; IDR or CRA in H.265
    bool hasVps = false;
    bool hasPps = false;
    bool hasSps = false;
    bool hasNonIdrSlice = false;
    bool noNalUnits = true;
    /// The last SEI NAL unit of the access unit, with its start code; kept out of the payload,
    /// also when it came in fragments.
    std::unique_ptr<std::string> sei;
    /// Parameter sets of the session description (whole NAL units, no start code). The first
    /// key slice gets those of every kind the access unit has not brought itself in front of
    /// it: some servers send them nowhere else, and a decoder or size reader that missed the
    /// first frame would otherwise never see them. Shared by the frames of one parser; not
    /// cloned.
    std::shared_ptr<const std::vector<std::string>> describedParameterSets;

protected:
    VideoFrameH26x(H26xCodec codec, size_t capacity, const timespec* captureTime);

    /// A whole NAL unit (header included): a slice is appended and completes the frame; an SEI
    /// is kept aside, a delimiter dropped and anything else appended, all holding it open.
    int AppendNalUnit(NalRole role, std::span<const uint8_t> nal);
    /// One fragment of a NAL unit (an SEI's go aside). The first one (`start`) brings the
    /// rebuilt NAL `header`; the last one (`end`) completes the frame when the unit is a slice.
    int AppendFragment(NalRole role, std::span<const uint8_t> header, std::span<const uint8_t> body, bool start,
                       bool end);
    /// For derived clones: everything but the class.
    void CopyInto(VideoFrameH26x& copy) const;

private:
    void Mark(NalRole role);
    /// Puts the described parameter sets of the kinds still missing before the key slice about
    /// to be appended; once per access unit.
    void SupplyParameterSets();
    /// Starts the SEI anew (`start`) or continues the one begun; false, with nothing
    /// changed, when there is none to continue or it would pass kMaxSeiBytes.
    bool AppendSei(std::span<const uint8_t> header, std::span<const uint8_t> body, bool start);
    /// Appends prefix, header, body and (when `filler`) the end-of-unit filler, all or nothing.
    bool AppendPieces(std::span<const uint8_t> prefix, std::span<const uint8_t> header, std::span<const uint8_t> body,
                      bool filler);
};
