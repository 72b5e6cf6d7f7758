#include "session/ReorderStage.h"

#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"
#include "eventloop/Timer.h"
#include "rtp/ByteReader.h"

namespace {

uint64_t NowUs() { return ToMicroseconds(MonotonicNow()); }

struct Header {
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t ssrc = 0;
};

// The fields the window needs, from a packet that at least looks like RTP version 2.
bool ReadHeader(std::span<const uint8_t> packet, Header& header) {
    ByteReader reader(packet);
    uint8_t first = 0, second = 0;
    uint32_t timestamp = 0;
    if (!reader.ReadU8(first) || !reader.ReadU8(second) || !reader.ReadU16(header.sequence) ||
        !reader.ReadU32(timestamp) || !reader.ReadU32(header.ssrc))
        return false;
    header.payloadType = second & 0x7F;
    return (first >> 6) == 2;
}

}  // namespace

uint32_t ReorderStage::WindowMsFor(int32_t chosenMs, bool datagrams) {
    if (chosenMs >= 0) return uint32_t(chosenMs);
    return datagrams ? ReorderWindow::kDefaultUdpWindowMs : 0;
}

ReorderStage::ReorderStage(NetworkThread* thread, Sink* sink)
    : thread(thread), sink(sink), timerCallback(this, &ReorderStage::OnTimer) {
    timer = thread->CreateTimer(&timerCallback, 0, false);
}

ReorderStage::~ReorderStage() { thread->CancelTimer(timer); }

void ReorderStage::Restart(uint32_t windowMs, int32_t payloadType, std::optional<uint32_t> announcedSsrc) {
    Flush();
    thread->CancelTimer(timer);
    window = ReorderWindow(windowMs);
    enabled = windowMs > 0;
    this->payloadType = payloadType;
    sources.Reset();
    if (announcedSsrc) sources.Expect(*announcedSsrc);
}

void ReorderStage::Receive(std::span<const uint8_t> packet, const timespec& arrival) {
    Header header;
    if (!enabled || !ReadHeader(packet, header) || header.payloadType != payloadType) {
        // Not the media's packets: the parsers judge them as they are.
        sink->DeliverInOrder(packet, arrival);
        return;
    }
    switch (sources.Offer(header.ssrc)) {
    case SsrcLock::Verdict::Take: break;
    case SsrcLock::Verdict::Locked:
    case SsrcLock::Verdict::Switched:
        // The stream's source numbers its packets afresh.
        window.Restart();
        Deliver();
        break;
    case SsrcLock::Verdict::Hold:
    case SsrcLock::Verdict::Drop:
        // Not (yet) known as the stream's: the parsers hold it or count it a stray.
        sink->DeliverInOrder(packet, arrival);
        return;
    }
    window.Push(packet, header.sequence, IsZero(arrival) ? NowUs() : ToMicroseconds(arrival));
    Deliver();
}

void ReorderStage::Flush() {
    window.Flush();
    // From inside a delivery the running loop hands these on.
    if (!delivering) Deliver();
}

int ReorderStage::OnTimer(void*) {
    window.Expire(NowUs());
    Deliver();
    return 0;
}

void ReorderStage::Deliver() {
    if (delivering) return;
    delivering = true;
    // Bounded: the window releases at most what it held and the one packet that arrived.
    while (const auto released = window.Next()) {
        sink->DeliverInOrder(released->packet, FromMicroseconds(released->arrivalUs));
    }
    delivering = false;
    if (const auto deadline = window.DeadlineUs(); deadline && !timer->armed) {
        const uint64_t now = NowUs();
        thread->ArmTimer(timer, *deadline > now ? *deadline - now : 0, false, nullptr);
    }
}
