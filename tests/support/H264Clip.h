#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// An H.264 elementary stream (Annex B) read from a file and cut into RTP payloads (RFC 6184:
/// single NAL unit packets, FU-A fragments), one list per access unit, for cameras in tests.
/// The clip must carry one slice per picture: a slice ends its access unit.
class H264Clip {
public:
    struct AccessUnit {
        std::vector<std::string> payloads;  // in sending order; the last one carries the marker
        bool key = false;                   // holds an IDR slice
    };

    /// Nothing when the file cannot be read or holds no picture, or `maxPayload` is below 3.
    static std::optional<H264Clip> Load(const std::string& path, size_t maxPayload);

    const std::vector<AccessUnit>& AccessUnits() const { return units; }
    /// The first SPS and PPS of the clip, NAL header included.
    const std::string& Sps() const { return sps; }
    const std::string& Pps() const { return pps; }
    /// "BASE64(SPS),BASE64(PPS)", as an SDP's sprop-parameter-sets carries them.
    std::string SpropParameterSets() const;
    /// profile_idc, constraint flags and level_idc of the SPS in six hex digits.
    std::string ProfileLevelId() const;
    /// A P slice of the clip as a single NAL unit payload.
    const std::string& SomeSlice() const { return slice; }

private:
    std::vector<AccessUnit> units;
    std::string sps, pps, slice;
};

/// Standard base64 with padding.
std::string Base64(const std::string& bytes);
