#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Caps on what a camera's description can make us hold.
inline constexpr size_t kMaxSdpBodyBytes = 64 * 1024;  // bytes of a DESCRIBE body that are read
inline constexpr size_t kMaxSdpMedias = 64;            // media sections; later ones are ignored
inline constexpr size_t kMaxSdpAttributes = 256;       // lines kept per section in `attributes`
inline constexpr size_t kMaxEncodingNameLength = 32;   // rtpmap encoding name; longer is codec Other
inline constexpr size_t kMaxParameterSetBytes = 4096;  // decoded bytes of one parameter set
inline constexpr size_t kMaxParameterSets = 16;        // entries of `moreParameterSets`

enum class SdpCodec : int32_t {
    Jpeg = 0,
    H264 = 1,
    H265 = 2,
    Pcmu = 3,
    Other = 4,
    /// H.264 or H.265, the description cannot say which: the first packets tell.
    H26x = 5,
};

/// One media section of a session description (and, as the base of SdpDescription, its
/// session level).
class SdpMedia {
public:
    virtual ~SdpMedia() = default;
    void AddAttribute(std::string key, std::string value);
    /// Settles the payload type once the whole section is read: the first format of the m-line
    /// that names a codec the program reads (rtpmap names compared without regard to case,
    /// payload type 26 without rtpmap is JPEG), with that format's own rtpmap and fmtp. The
    /// fmtp parameters name H.264 or H.265 more reliably than the rtpmap; where they contradict
    /// themselves, and for a video media whose dynamic format has no rtpmap, the codec is H26x.
    void ChooseFormat();
    /// Drops decoded parameter sets that are none of the codec's (types 7/8 for H.264, VPS,
    /// SPS and PPS for H.265) and the zero bytes some cameras pad them with.
    void KeepUsableParameterSets();
    /// Whether the chosen format is a video codec the program reads (H.264, H.265, H26x, JPEG).
    bool IsVideo() const;
    /// Whether the m-line's media is "video", whatever its formats.
    bool IsVideoSection() const;
    /// The frame rate of the section's "a=framerate:" line (RFC 4566), if it has a usable one.
    std::optional<double> DeclaredFrameRate() const;

    std::string mline;
    std::string control;
    uint32_t payloadType = 0;
    SdpCodec codec = SdpCodec::Other;
    uint32_t clockRate = 0;
    std::string firstParameterSet;
    std::vector<std::string> moreParameterSets;
    /// Decoded H.265 parameter sets of the fmtp line (sprop-vps, sprop-sps, sprop-pps).
    std::vector<std::string> spropVps;
    std::vector<std::string> spropSps;
    std::vector<std::string> spropPps;
    std::vector<std::pair<std::string, std::string>> attributes;
};

/// A parsed DESCRIBE body: the session level plus its media sections in "m=" order.
class SdpDescription : public SdpMedia {
public:
    /// Parses a body; lines are separated by carriage return only. Never fails: what does not
    /// match is ignored.
    static std::unique_ptr<SdpDescription> Parse(std::string_view body);
    /// Empty name or "video": the first media in a video codec the program reads, else the
    /// first "m=video" media (which may then have no parser); never an audio media. Otherwise
    /// the first whose m-line equals the name.
    SdpMedia* FindMedia(std::string_view name) const;

    std::vector<std::unique_ptr<SdpMedia>> medias;
};
