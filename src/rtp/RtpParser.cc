#include "rtp/RtpParser.h"

#include <algorithm>

#include "common/TimeHelpers.h"
#include "rtp/PayloadBufferCache.h"
#include "rtp/RtpPayloadTable.h"

namespace {

/// The stream's clock in Hz; none given means the video default.
constexpr uint32_t kDefaultClockRate = 90000;

/// later - earlier in microseconds, cut to 32 bits as the timing record holds it.
int32_t IntervalUs(const timespec& later, const timespec& earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(MicrosecondsBetween(earlier, later)));
}

}  // namespace

RtpParser::RtpParser(int32_t payloadType, uint32_t rate)
    : payloadType(payloadType),
      sync(rate),
      clockRate(rate == 0 ? kDefaultClockRate : rate),
      jitter(clockRate),
      drift(clockRate),
      clock(MonotonicNow) {
    statistics.start = Now();
}

RtpParser::~RtpParser() = default;

bool RtpParser::Remember(ParserHost* target) {
    if (!target || !target->PayloadTable()) return false;
    session = target;
    return true;
}

void RtpParser::RegisterKey(ParserHost* target, int32_t key) {
    if (target && target->PayloadTable()) target->PayloadTable()->Register(key, this);
}

void RtpParser::Attach(ParserHost* target) {
    if (!Remember(target)) return;
    RegisterKey(target, payloadType);
}

void RtpParser::Detach(ParserHost* target) {
    if (target && target->PayloadTable()) target->PayloadTable()->RemoveParser(this);
    if (target == session) session = nullptr;
}

void RtpParser::Reset() {
    RestartSource();
    sequences.Reset();
    ssrcLock.Reset();
    // Nobody will follow them now: they arrived, and none became part of the stream.
    statistics.strayPackets += heldForSource.size();
    heldForSource.clear();
}

std::unique_ptr<MediaFrame> RtpParser::NewFrame(const timespec* captureTime) {
    return std::make_unique<MediaFrame>(FrameCapacity(), captureTime);
}

void RtpParser::HandlePacket(const RtpPacket& packet) {
    // A media parser of payload type 0 (PCMU) shares the wildcard key and so is offered every
    // payload type of the session; only its own is its media.
    if (packet.PayloadType() != payloadType) return;

    switch (ssrcLock.Offer(packet.Ssrc())) {
    case SsrcLock::Verdict::Take:
        // Held packets of a source that has lost its chance are strays.
        if (!ssrcLock.Holding() && !heldForSource.empty()) ReleaseHeld();
        FollowPacket(packet);
        return;
    case SsrcLock::Verdict::Hold: HoldForSource(packet); return;
    case SsrcLock::Verdict::Drop:
        CountStray();
        if (!ssrcLock.Holding()) ReleaseHeld();
        return;
    case SsrcLock::Verdict::Switched:
        ++ssrcSwitches;
        RestartSource();
        sequences.Reset();
        [[fallthrough]];
    case SsrcLock::Verdict::Locked:
        HoldForSource(packet);
        ReleaseHeld();
        return;
    }
}

void RtpParser::HoldForSource(const RtpPacket& packet) {
    // The descriptor points into a receive buffer that is reused after this call.
    const timespec arrival = ArrivedAt(packet.arrival);
    heldForSource.push_back(
        HeldPacket{std::vector<uint8_t>(packet.header, packet.header + packet.TotalLength()), arrival, packet.Ssrc()});
}

void RtpParser::ReleaseHeld() {
    if (heldForSource.empty()) return;
    // Taken out first, so that whatever a completed frame sets off finds nothing half released.
    std::vector<HeldPacket> held = std::move(heldForSource);
    heldForSource.clear();
    for (HeldPacket& each : held) {
        std::optional<RtpPacket> packet =
            ssrcLock.Locked() && each.ssrc == ssrcLock.Ssrc() ? BuildRtpPacket(each.bytes) : std::nullopt;
        if (!packet) {
            CountStray();
            continue;
        }
        packet->arrival = each.arrival;
        ReplayAt(each.arrival, [&] { FollowPacket(*packet); });
    }
}

void RtpParser::FollowPacket(const RtpPacket& packet) {
    const uint16_t sequence = packet.Sequence();
    const uint32_t timestamp = packet.Timestamp();
    // Every packet's arrival: the interarrival jitter is taken over packets, not frames.
    const timespec now = ArrivedAt(packet.arrival);
    const auto [arrival, gap] = sequences.Accept(sequence);

    switch (arrival) {
    case SequenceNumbers::Arrival::Duplicate: statistics.duplicatePackets += 1; return;
    case SequenceNumbers::Arrival::Stray:
        // Kept aside: the next packet tells whether it began a new sequence.
        statistics.strayPackets += 1;
        strayBytes = packet.TotalLength();
        strayMarker = packet.Marker();
        return;
    case SequenceNumbers::Arrival::Late:
        // It fills a gap that was already counted; it is not appended: the frame it belonged
        // to has been broken or completed already.
        CountPacket(packet.TotalLength(), timestamp, now);
        statistics.latePackets += 1;
        if (gap != 0 && statistics.lostPackets > 0) statistics.lostPackets -= 1;
        return;
    case SequenceNumbers::Arrival::Restart: RestartSequence(sequence); break;
    case SequenceNumbers::Arrival::First:
    case SequenceNumbers::Arrival::Forward: break;
    }

    if (timestamp != lastTimestamp && lastTimestamp != 0 && sync.WantsSample(timestamp)) sync.AddSample(now, timestamp);
    if (timestamp != lastTimestamp || !started) {
        drift.Add(now, timestamp);
        NoteDrift();
    }
    CountPacket(packet.TotalLength(), timestamp, now);
    NoteSequence(arrival, sequence, gap);

    if (started && gap != 0) BreakFrame(timestamp, gap);
    started = true;

    if (discarding) {
        // The packet that reveals a loss is never appended; a marker ends the broken frame.
        if (packet.Marker()) CompleteFrame(now);
    } else {
        AppendPayload(packet.Payload(), PacketContext{timestamp, now, packet.Marker()});
    }

    lastSequence = sequence;
    lastTimestamp = timestamp;
}

void RtpParser::CountPacket(size_t bytes, uint32_t timestamp, const timespec& arrival) {
    statistics.packets += 1;
    statistics.bytes += bytes;
    jitter.Update(timestamp, arrival);
    statistics.jitterMs = jitter.Milliseconds();
}

void RtpParser::NoteDrift() {
    statistics.clockDriftKnown = drift.Known();
    statistics.clockDriftPpm = drift.Ppm();
}

void RtpParser::RestartSequence(uint16_t sequence) {
    statistics.sequenceRestarts += 1;
    if (statistics.strayPackets > 0) statistics.strayPackets -= 1;
    RestartSource();
    // The stray packet was the first of the new sequence: counted now, but its payload is gone,
    // so the frame it began is skipped up to its marker (no loss: nothing failed to arrive).
    statistics.packets += 1;
    statistics.bytes += strayBytes;
    statistics.sequenceSeen = true;
    statistics.firstSequence = static_cast<uint16_t>(sequence - 1);
    statistics.extendedHighestSequence = statistics.firstSequence;
    discarding = !strayMarker;
}

void RtpParser::NoteSequence(SequenceNumbers::Arrival arrival, uint16_t sequence, uint32_t gap) {
    if (!statistics.sequenceSeen || arrival == SequenceNumbers::Arrival::First) {
        statistics.sequenceSeen = true;
        statistics.firstSequence = sequence;
        statistics.extendedHighestSequence = sequence;
        return;
    }
    statistics.extendedHighestSequence += uint64_t(gap) + 1;
}

int64_t RtpParser::SinceOrigin(const timespec& now) const {
    return MicrosecondsBetween(IsZero(statistics.origin) ? statistics.start : statistics.origin, now);
}

void RtpParser::AppendPayload(std::span<const uint8_t> payload, const PacketContext& packet) {
    EndPacket(AppendUnit(payload, packet), packet);
}

int RtpParser::AppendUnit(std::span<const uint8_t> unit, const PacketContext& packet) {
    if (!frame) {
        // A unit after one that completed a frame within the same packet has no arrival yet.
        timespec arrival = ArrivedAt(packet.arrival);
        timespec capture = sync.CaptureTime(packet.timestamp, arrival);
        frame = NewFrame(&capture);
        if (frame) {
            frame->rtpTimestamp = packet.timestamp;
            // Video without a clock rate in its description counts in 90 kHz (RFC 3551).
            frame->clockRate = clockRate != 0 ? clockRate : kDefaultClockRate;
        }
    }
    int result = frame->Append(unit);
    if (result == AppendComplete) CompleteFrame(packet.arrival);
    return result;
}

void RtpParser::EndPacket(int lastResult, const PacketContext& packet) {
    if (packet.marker && lastResult != AppendComplete && lastResult != AppendHeldOpen) CompleteFrame(packet.arrival);
}

void RtpParser::RestartSource() {
    // A frame begun by the old source is no frame of the new one; nothing was lost.
    frame.reset();
    started = discarding = false;
    lastSequence = lastTimestamp = 0;
    sync.Reset();
    jitter.Restart();
    drift.Restart();
    NoteDrift();
    previousCapture = previousReceive = timespec{};
}

void RtpParser::BreakFrame(uint32_t timestamp, uint32_t gap) {
    if (!discarding) {
        frame.reset();
        discarding = true;
        if (owner) owner->NotifyOutputs(kBrokenFrameEvent);
        statistics.brokenFrames += 1;
    } else if (timestamp != lastTimestamp) {
        // The loss reaches into a further frame.
        if (owner) owner->NotifyOutputs(kBrokenFrameEvent);
        statistics.brokenFrames += 1;
    }
    statistics.lostPackets += gap;
}

void RtpParser::AdaptFrameCapacity(size_t frameSize) {
    // Room for the latest frame and a quarter more, so that most frames never grow; a large key
    // frame is forgotten an eighth per frame rather than at the next small one.
    size_t wanted = std::max(frameSize + frameSize / 4, frameCapacity - frameCapacity / 8);
    frameCapacity = std::clamp(wanted, kMinFrameCapacity, MediaFrame::kMaxPayloadBytes);
}

size_t RtpParser::FrameCapacity() const {
    // Rounded up to a size class, so that a buffer freed by this or any other stream's last
    // frame serves the next one.
    return std::min(PayloadBufferCache::SizeFor(frameCapacity), MediaFrame::kMaxPayloadBytes);
}

void RtpParser::CompleteFrame(const timespec& arrival) {
    discarding = false;
    if (!frame) return;
    statistics.frames += 1;
    AdaptFrameCapacity(frame->Size());
    frame->receiveTime = ArrivedAt(arrival);
    if (!IsZero(lastFrameReceive)) {
        const int64_t gapUs = MicrosecondsBetween(lastFrameReceive, frame->receiveTime);
        statistics.largestFrameGapUs = std::max(statistics.largestFrameGapUs, gapUs);
    }
    lastFrameReceive = frame->receiveTime;
    if (statistics.firstFrameUs < 0) statistics.firstFrameUs = SinceOrigin(frame->receiveTime);
    if (frame->IsKeyPicture()) {
        statistics.keyFrames += 1;
        if (statistics.firstKeyFrameUs < 0) statistics.firstKeyFrameUs = SinceOrigin(frame->receiveTime);
    }
    FrameTiming& timing = frame->timing.emplace();
    timing.capture = frame->captureTime;
    timing.receive = frame->receiveTime;
    if (!IsZero(previousCapture)) {
        timing.captureIntervalUs = IntervalUs(timing.capture, previousCapture);
        timing.receiveIntervalUs = IntervalUs(timing.receive, previousReceive);
    }
    previousReceive = frame->receiveTime;
    previousCapture = frame->captureTime;
    if (owner) {
        owner->SubmitFrame(std::move(frame));
    } else {
        frame.reset();
    }
}
