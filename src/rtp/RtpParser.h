#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/TimeHelpers.h"
#include "rtp/ClockDrift.h"
#include "rtp/ClockSync.h"
#include "rtp/FrameSink.h"
#include "rtp/InterarrivalJitter.h"
#include "rtp/MediaFrame.h"
#include "rtp/RtpPacket.h"
#include "rtp/SequenceNumbers.h"
#include "rtp/SsrcLock.h"
#include "rtp/StreamParser.h"
#include "rtp/StreamStatistics.h"

/// Receiver of the RTP packets of one session, registered in its payload-type table. The base
/// holds the common packet path of the media parsers: SSRC lock, loss counting, frame assembly
/// and completion, capture-time interpolation and statistics. Analysers override HandlePacket.
/// The statistics run on across Reset (a new PLAY of the same stream): only the one who reads
/// them starts them again.
class RtpParser : public StreamParser {
public:
    /// Event announced to the owner once per frame broken by loss (EmptyFrame).
    static constexpr int kBrokenFrameEvent = 1005;
    /// Payload buffer of the first frame, before the stream has shown how large its frames are.
    static constexpr size_t kFirstFrameCapacity = 16 * 1024;
    /// Smallest payload buffer a frame starts with.
    static constexpr size_t kMinFrameCapacity = 2 * 1024;

    using Clock = std::function<timespec()>;

    ~RtpParser() override;
    RtpParser(const RtpParser&) = delete;
    RtpParser& operator=(const RtpParser&) = delete;

    /// Registers under the parser's payload type in the session's table (no table: nothing).
    void Attach(ParserHost* session) override;
    /// Removes every entry of this parser from the session's table.
    void Detach(ParserHost* session) override;
    StreamStatistics* Statistics() override { return &statistics; }

    /// A new PLAY: no SSRC, no frame, sequence and clock synchronisation start afresh; the
    /// statistics go on counting (packets held for the source lock as strays).
    virtual void Reset();
    /// One packet, owned from here on.
    virtual void HandlePacket(const RtpPacket& packet);
    /// Frame factory of the packet path; the base makes a plain frame.
    virtual std::unique_ptr<MediaFrame> NewFrame(const timespec* captureTime);

    /// Where completed frames and broken-frame events go; set by the input filter before Attach.
    FrameSink* owner = nullptr;

    int32_t PayloadType() const { return payloadType; }
    ParserHost* AttachedSession() const { return session; }
    /// Replaces the monotonic clock that stamps packets, frames and statistics.
    void SetClock(Clock now) { clock = std::move(now); }
    const ClockSync& Sync() const { return sync; }
    bool Started() const { return started; }
    bool Discarding() const { return discarding; }
    uint32_t LastSequence() const { return lastSequence; }
    uint32_t LastTimestamp() const { return lastTimestamp; }
    uint32_t Ssrc() const { return ssrcLock.Ssrc(); }
    /// Times the parser moved to another source because the locked one fell silent.
    uint64_t SsrcSwitches() const { return ssrcSwitches; }
    /// Packets kept until the source lock says whose they are.
    size_t HeldForSource() const { return heldForSource.size(); }
    /// Follows `ssrc` (a SETUP answer's) from the start instead of the first source heard.
    void ExpectSsrc(uint32_t ssrc) { ssrcLock.Expect(ssrc); }
    const MediaFrame* FrameUnderConstruction() const { return frame.get(); }
    /// Payload buffer a new frame starts with, sized from the frames this stream sent lately.
    size_t FrameCapacity() const;

protected:
    /// `clockRate` in Hz from the session description, 0 when none was given.
    RtpParser(int32_t payloadType, uint32_t clockRate);

    /// What the frame assembly needs to know of the packet whose payload it is given.
    struct PacketContext {
        uint32_t timestamp = 0;
        timespec arrival{};
        bool marker = false;
    };
    /// Adds one payload to the frame under construction and completes the frame when it ends
    /// there. The base appends the payload as one unit; parsers whose payloads may carry
    /// several units (aggregation packets) override it and call AppendUnit for each.
    virtual void AppendPayload(std::span<const uint8_t> payload, const PacketContext& packet);
    /// Appends one unit, first creating the frame when there is none; completes the frame when
    /// the unit ends it. Returns the frame's Append result.
    int AppendUnit(std::span<const uint8_t> unit, const PacketContext& packet);
    /// The marker bit after the last unit of a packet: it completes the frame unless that
    /// unit already did or holds the frame open (`lastResult`).
    void EndPacket(int lastResult, const PacketContext& packet);

    /// Adds (key, this) to the session's table unless this parser already receives `key`.
    void RegisterKey(ParserHost* session, int32_t key);
    /// Remembers the session when it has a payload-type table; false when it has none.
    bool Remember(ParserHost* session);
    /// The clock's time, or while held packets are replayed the arrival of the one at hand: a
    /// frame completed by a replayed packet was received when that packet arrived.
    timespec Now() const { return replaying ? replayTime : clock(); }
    /// `arrival` as the receive path stamped it, or Now() for a packet it did not stamp.
    timespec ArrivedAt(const timespec& arrival) const { return IsZero(arrival) ? Now() : arrival; }
    /// Runs `deliver` with Now() standing at `arrival`.
    template <class Fn>
    void ReplayAt(const timespec& arrival, Fn&& deliver) {
        const bool outer = replaying;
        const timespec outerTime = replayTime;
        replaying = true;
        replayTime = arrival;
        deliver();
        replaying = outer;
        replayTime = outerTime;
    }

private:
    /// A packet copied while the source lock cannot yet say whether it is the stream's.
    struct HeldPacket {
        std::vector<uint8_t> bytes;  // the whole RTP packet
        timespec arrival{};
        uint32_t ssrc = 0;
    };
    /// The packet path for a packet of the locked source.
    void FollowPacket(const RtpPacket& packet);
    void HoldForSource(const RtpPacket& packet);
    /// The held packets of the locked source go on in arrival order; the others are strays.
    void ReleaseHeld();
    /// Counts one packet that is no part of the stream.
    void CountStray() { statistics.strayPackets += 1; }
    /// Hands the frame on as received at `arrival`, the packet's that completed it (zero: now).
    void CompleteFrame(const timespec& arrival);
    /// Follows the size of the frame just completed.
    void AdaptFrameCapacity(size_t frameSize);
    void BreakFrame(uint32_t timestamp, uint32_t gap);
    /// Forgets the frame, timing and time base of the sequence left behind (not its numbers).
    void RestartSource();
    /// Counts one packet that is part of the stream (not a repeat nor a stray).
    void CountPacket(size_t bytes, uint32_t timestamp, const timespec& arrival);
    /// Copies the drift estimate into the statistics; it changes only with a frame's time stamp.
    void NoteDrift();
    /// A far jump confirmed by the packet after it: the two begin a new sequence.
    void RestartSequence(uint16_t sequence);
    /// The first number of a sequence, or of the statistics when someone cleared them.
    void NoteSequence(SequenceNumbers::Arrival arrival, uint16_t sequence, uint32_t gap);
    int64_t SinceOrigin(const timespec& now) const;

    ParserHost* session = nullptr;
    int32_t payloadType;
    ClockSync sync;
    std::unique_ptr<MediaFrame> frame;
    size_t frameCapacity = kFirstFrameCapacity;
    bool started = false;
    bool discarding = false;
    uint32_t lastSequence = 0;
    uint32_t lastTimestamp = 0;
    SsrcLock ssrcLock;
    uint64_t ssrcSwitches = 0;
    std::vector<HeldPacket> heldForSource;
    StreamStatistics statistics;
    timespec previousCapture{};
    timespec previousReceive{};
    SequenceNumbers sequences;
    // What a stray packet brought, in case the next one makes it the start of a new sequence.
    size_t strayBytes = 0;
    bool strayMarker = false;
    uint32_t clockRate;
    InterarrivalJitter jitter;
    ClockDrift drift;
    /// Arrival of the last completed frame; kept across restarts, where the longest gaps are.
    timespec lastFrameReceive{};
    Clock clock;
    bool replaying = false;
    timespec replayTime{};
};
