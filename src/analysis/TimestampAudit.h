#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace rtp_debug {

/// Audits the RTP timestamps of the consecutive frames of one stream, in arrival order: steps
/// that repeat a timestamp, go back, or leap ahead, and the frame rate the timestamps and the
/// arrivals show. Pure logic: the caller passes each frame's arrival time; O(1) per frame and no
/// allocation.
///
/// Every step is measured against the highest timestamp seen since the last Restart, with serial
/// arithmetic on 32 bits, so that B pictures sent before the pictures they sit between in
/// presentation order (I0 P3 B1 B2 P6) are out of order, not backward, and P3 -> P6 is one step.
/// After a backward step of a picture that is not a B picture the highest becomes that picture's
/// timestamp: the camera's clock went back once and its frames follow the new timeline.
///
/// The nominal frame interval, which a forward jump must exceed kJumpIntervals times, comes from
/// the stream itself: the lower median of the last kSteps forward steps of the highest timestamp
/// (jumps included, so that a camera that really slows down stops counting jumps after about
/// kSteps / 2 frames; steps after a loss left out). Until kMinStepsForMedian are known it is the
/// declared rate's interval, without one 1/kDefaultRate s. In a stream with B pictures the steps
/// are those between reference pictures, so the jump threshold grows with the group's length.
class TimestampAudit {
public:
    /// A step ahead of the highest timestamp by more than this many nominal intervals is a jump.
    static constexpr uint32_t kJumpIntervals = 4;
    /// Forward steps the nominal interval is the median of.
    static constexpr size_t kSteps = 32;
    static constexpr size_t kMinStepsForMedian = 2;
    /// The frame rate assumed before the stream or its description told one.
    static constexpr double kDefaultRate = 25.0;
    /// Declared rates beyond this (or not above 0) are taken as none.
    static constexpr double kMaxDeclaredRate = 10000.0;

    /// One whole frame, in arrival order. `clockRate` Hz of the RTP clock (0: not RTP; the frame
    /// then counts for the arrival rate only). `bPicture`: a B picture, which may legally come
    /// before frames already received in presentation order. `lossBefore`: packets were lost since
    /// the previous frame (a long forward step is then not the camera's fault and is not counted
    /// as a jump).
    void Add(uint32_t rtpTimestamp, uint32_t clockRate, const timespec& arrival, bool bPicture, bool lossBefore);
    /// A new PLAY or a new source: the next frame has no predecessor (counts go on). The nominal
    /// interval learnt so far is kept: the camera's cadence outlives a PLAY.
    void Restart();
    /// The declared frame rate (SDP a=framerate or SPS VUI); 0 = none. It sets the nominal
    /// interval only until the stream has shown its own.
    void SetDeclaredRate(double fps);

    /// Each audited frame (clock rate not 0) is exactly one of timelines, normalSteps,
    /// zeroSteps, backwardSteps, forwardJumps and outOfOrder.
    struct Figures {
        uint64_t frames = 0;     // frames with an RTP clock
        uint64_t timelines = 0;  // frames without a predecessor: the first, after Restart or a new clock rate
        /// Forward steps up to the jump threshold, and longer ones after a loss.
        uint64_t normalSteps = 0;
        uint64_t zeroSteps = 0;      // the timestamp of the previous frame, or the highest one, again
        uint64_t backwardSteps = 0;  // not a B picture, behind the highest timestamp
        uint64_t forwardJumps = 0;   // beyond the jump threshold, no loss before
        uint64_t outOfOrder = 0;     // a B picture behind the highest timestamp: not a fault
        double worstBackwardMs = 0;  // the longest backward step, as a positive number; 0 when none
        double worstForwardMs = 0;   // the longest forward jump; 0 when none
        /// Frames per second along the unbroken stretches of the timestamps: the frames that
        /// continue a stretch over the timestamp span they cover. A backward step or a jump
        /// starts a new stretch; steps after a loss stay in it, so lost frames lower the rate.
        double timestampRate = 0;
        /// Frames per second by arrival, between Restarts: frames after the first over the time
        /// from the first to the last. Every frame counts, with an RTP clock or not.
        double arrivalRate = 0;
        double declaredRate = 0;
        double nominalIntervalMs = 0;  // the interval the next forward step is judged by; 0 before any frame
    };
    Figures Result() const;

private:
    double NominalTicks() const;
    void NoteStep(uint32_t ticks);
    void CloseStretch();
    /// The frame has no predecessor: the highest timestamp is its own, a new stretch begins.
    void StartTimeline(uint32_t rtpTimestamp);

    Figures figures;

    // Timestamps, since the last Restart or change of clock rate.
    bool started = false;
    uint32_t clockRate = 0;
    uint32_t highest = 0;
    uint32_t previous = 0;

    // Forward steps in ticks of clockRate, a ring; emptied when the clock rate changes.
    std::array<uint32_t, kSteps> steps{};
    size_t stepCount = 0;
    size_t stepNext = 0;

    // The timestamp rate: closed stretches in seconds, and the open one in ticks.
    double closedSpanSeconds = 0;
    uint64_t stretchFrames = 0;  // frames that continued a stretch, closed ones and the open one
    uint64_t openSpanTicks = 0;

    // The arrival rate: closed spans between Restarts, and the open one.
    double closedArrivalSeconds = 0;
    uint64_t arrivalIntervals = 0;
    bool arrivalStarted = false;
    timespec arrivalFirst{};
    timespec arrivalLast{};
};

}  // namespace rtp_debug
