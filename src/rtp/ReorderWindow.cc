#include "rtp/ReorderWindow.h"

#include <algorithm>
#include <bitset>

#include "rtp/SequenceNumbers.h"

namespace {
constexpr int kMaxAhead = static_cast<int>(ReorderWindow::kMaxHeld);
// As far back as the parser still takes a packet for a late one of its sequence.
constexpr int kMaxBehind = SequenceNumbers::kMaxMisorder;
constexpr int16_t kDirect = -1;  // a release that refers to the caller's bytes
}  // namespace

ReorderWindow::ReorderWindow(uint32_t windowMs) : windowUs(uint64_t(windowMs) * 1000) {}

void ReorderWindow::Push(std::span<const uint8_t> packet, uint16_t sequence, uint64_t nowUs) {
    // What waited too long goes first: it arrived before this packet.
    Expire(nowUs);
    if (!started) {
        started = true;
        next = SequenceNumbers::Next(sequence);
        Enqueue(packet, nowUs, 0, kDirect);
        return;
    }
    const int ahead = SequenceNumbers::Diff(sequence, next);
    if (ahead < -kMaxBehind) {
        // Further back than any late packet. Alone it is a straggler, straight on for the
        // parser to judge; followed by its successor, the numbers started again lower, and
        // waiting for the old ones to come round would leave the window bypassed for up to
        // 32768 packets: as for a jump ahead, what is held goes on and the window starts again.
        const bool confirmed = backProbe && sequence == *backProbe;
        backProbe = SequenceNumbers::Next(sequence);
        if (confirmed) {
            Flush();
            next = SequenceNumbers::Next(sequence);
            backProbe.reset();
        }
        Enqueue(packet, nowUs, 0, kDirect);
        return;
    }
    backProbe.reset();
    if (ahead < 0) {
        // Behind what was released already: late or a repeat, the parser tells which.
        Enqueue(packet, nowUs, 0, kDirect);
        return;
    }
    if (ahead == 0) {
        Enqueue(packet, nowUs, 0, kDirect);
        next = SequenceNumbers::Next(sequence);
        ReleaseRun();
        return;
    }
    if (ahead > kMaxAhead) {
        // More is missing than the window could ever hold: no use waiting for it.
        ReleaseThrough(static_cast<uint16_t>(sequence - 1));
        Enqueue(packet, nowUs, 0, kDirect);
        next = SequenceNumbers::Next(sequence);
        return;
    }
    for (size_t i = 0; i < heldCount; ++i) {
        if (held[i].sequence == sequence) {
            ++held[i].repeats;
            return;
        }
    }
    Hold(packet, sequence, nowUs);
    if (heldCount == kMaxHeld) ReleaseThrough(held[0].sequence);
}

void ReorderWindow::Expire(uint64_t nowUs) {
    // The newest number among those due: everything before it goes with it.
    std::optional<uint16_t> last;
    for (size_t i = 0; i < heldCount; ++i) {
        if (nowUs >= held[i].arrivalUs + windowUs) last = held[i].sequence;
    }
    if (last) ReleaseThrough(*last);
}

void ReorderWindow::Flush() {
    if (heldCount > 0) ReleaseThrough(held[heldCount - 1].sequence);
}

void ReorderWindow::Restart() {
    Flush();
    started = false;
    backProbe.reset();
}

std::optional<ReorderWindow::Released> ReorderWindow::Next() {
    if (queueCount == 0) return std::nullopt;
    Release& release = queue[queueHead];
    const Released packet{{release.data, release.size}, release.arrivalUs, release.buffer != kDirect};
    if (release.repeats > 0) {
        --release.repeats;
    } else {
        queueHead = (queueHead + 1) % kQueueCapacity;
        --queueCount;
    }
    return packet;
}

std::optional<uint64_t> ReorderWindow::DeadlineUs() const {
    if (heldCount == 0) return std::nullopt;
    uint64_t earliest = held[0].arrivalUs;
    for (size_t i = 1; i < heldCount; ++i) earliest = std::min(earliest, held[i].arrivalUs);
    return earliest + windowUs;
}

void ReorderWindow::Hold(std::span<const uint8_t> packet, uint16_t sequence, uint64_t nowUs) {
    const std::optional<uint8_t> buffer = FreeBuffer();
    if (!buffer) {
        // Cannot happen while kMaxHeld buffers back kMaxHeld places; never lose the packet.
        Enqueue(packet, nowUs, 0, kDirect);
        return;
    }
    buffers[*buffer].assign(packet.begin(), packet.end());
    // Insertion keeps the order by number; all of them lie ahead of `next`.
    const int ahead = SequenceNumbers::Diff(sequence, next);
    size_t at = heldCount;
    while (at > 0 && SequenceNumbers::Diff(held[at - 1].sequence, next) > ahead) {
        held[at] = held[at - 1];
        --at;
    }
    held[at] = HeldPacket{sequence, *buffer, 0, nowUs};
    ++heldCount;
}

void ReorderWindow::ReleaseThrough(uint16_t last) {
    while (heldCount > 0 && SequenceNumbers::Diff(held[0].sequence, last) <= 0) ReleaseFront();
    if (SequenceNumbers::Diff(SequenceNumbers::Next(last), next) > 0) next = SequenceNumbers::Next(last);
    ReleaseRun();
}

void ReorderWindow::ReleaseRun() {
    while (heldCount > 0 && held[0].sequence == next) ReleaseFront();
}

void ReorderWindow::ReleaseFront() {
    const HeldPacket front = held[0];
    for (size_t i = 1; i < heldCount; ++i) held[i - 1] = held[i];
    --heldCount;
    Enqueue(buffers[front.buffer], front.arrivalUs, front.repeats, static_cast<int16_t>(front.buffer));
    next = SequenceNumbers::Next(front.sequence);
}

void ReorderWindow::Enqueue(std::span<const uint8_t> packet, uint64_t arrivalUs, uint32_t repeats, int16_t buffer) {
    // Room for every packet one call can release; a full queue would mean a broken count.
    if (queueCount == kQueueCapacity) return;
    const size_t at = (queueHead + queueCount) % kQueueCapacity;
    queue[at] = Release{packet.data(), packet.size(), arrivalUs, repeats, buffer};
    ++queueCount;
}

std::optional<uint8_t> ReorderWindow::FreeBuffer() const {
    std::bitset<kMaxHeld> used;
    for (size_t i = 0; i < heldCount; ++i) used.set(held[i].buffer);
    // Released but not yet taken: the caller still reads those bytes.
    for (size_t i = 0; i < queueCount; ++i) {
        const Release& release = queue[(queueHead + i) % kQueueCapacity];
        if (release.buffer != kDirect) used.set(size_t(release.buffer));
    }
    for (size_t i = 0; i < kMaxHeld; ++i) {
        if (!used.test(i)) return static_cast<uint8_t>(i);
    }
    return std::nullopt;
}
