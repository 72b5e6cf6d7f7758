#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

namespace rtp_debug {

/// Picture size and profile from one parameter set (SPS, or a JPEG header).
struct ParameterSet {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t profile = 0;  // profile_idc; 0 unknown

    bool operator==(const ParameterSet&) const = default;
};

/// One change of the stream's parameter sets.
struct ParameterChange {
    timespec when{};
    ParameterSet before;
    ParameterSet after;
};

/// Audits the key frames of one stream: how many frames and how long between consecutive key
/// frames, and changes of picture size or profile. Pure logic: the caller passes each frame's
/// arrival time.
class KeyFrameAudit {
public:
    /// Parameter changes kept with their details; the count goes on past it.
    static constexpr size_t kMaxChangesKept = 16;

    /// One whole frame; `key`: a picture that decodes on its own (IDR/CRA, every JPEG).
    void Add(bool key, const timespec& arrival);
    /// A parameter set seen at `when`: counted as a change when it differs from the last one
    /// (the first one is not a change). A profile of 0 (unknown) differs from none: the known
    /// profile stays the one later sets are compared with.
    void NoteParameterSet(uint32_t width, uint32_t height, uint32_t profile, const timespec& when);
    /// A new PLAY or a new source: the time until the next key frame would span the pause, so
    /// the next interval starts at the next key frame (or, until one comes, the next frame).
    /// Counts and the last parameter set go on.
    void Restart();

    struct Figures {
        uint64_t keyFrames = 0;  // 0: never a key frame
        uint64_t frames = 0;
        /// Between consecutive key frames: frames from one to the next, and seconds between their
        /// arrivals. 0 until two key frames have come with no Restart between them.
        double meanIntervalFrames = 0;
        double maxIntervalFrames = 0;
        double meanIntervalSeconds = 0;
        double maxIntervalSeconds = 0;
        uint64_t parameterChanges = 0;
        std::vector<ParameterChange> changes;  // the first kMaxChangesKept
    };
    Figures Result() const;

    /// Seconds since the last key frame (or since the first frame when none yet) at `now`; 0
    /// before any frame. The --max-gop threshold looks at
    /// max(Result().maxIntervalSeconds, OpenIntervalSeconds(now)).
    double OpenIntervalSeconds(const timespec& now) const;

private:
    uint64_t keyFrames = 0;
    uint64_t frames = 0;

    // Since the last Restart: the key frame (or the first frame before one) intervals run from.
    bool anyFrame = false;
    bool anyKey = false;
    uint64_t markFrame = 0;  // frame number, counted from 1
    timespec markArrival{};

    uint64_t intervals = 0;
    uint64_t sumFrames = 0;
    uint64_t maxFrames = 0;
    double sumSeconds = 0;
    double maxSeconds = 0;

    bool anyParameterSet = false;
    ParameterSet last;
    uint64_t parameterChanges = 0;
    std::vector<ParameterChange> changes;
};

}  // namespace rtp_debug
