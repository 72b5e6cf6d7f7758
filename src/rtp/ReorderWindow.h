#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/// Puts RTP packets that a datagram network delivered out of order back in sequence order
/// before they are depacketized, as a receiver's jitter buffer does. A packet ahead of the next
/// expected number is held until that number arrives, until it has waited the window, or until
/// kMaxHeld packets are held; whatever was skipped then counts as lost further on. Packets
/// older than the last one released, as far back as the parser takes late packets
/// (SequenceNumbers::kMaxMisorder), and repeats of it, go straight on for the parser to count
/// as late or duplicate. A jump more than kMaxHeld ahead, or further back than that confirmed
/// by the next number, releases what is held and starts the sequence again at the packet. Pure logic: the caller passes
/// the time and takes what is released, in order, with Next() after every other call.
class ReorderWindow {
public:
    /// The most packets held at once; the oldest goes on when one more would be held.
    static constexpr size_t kMaxHeld = 64;
    /// The window over UDP unless the user chose another; TCP delivers in order itself.
    static constexpr uint32_t kDefaultUdpWindowMs = 50;

    explicit ReorderWindow(uint32_t windowMs);

    /// One arriving packet. Its bytes must stay valid until what it released has been taken.
    void Push(std::span<const uint8_t> packet, uint16_t sequence, uint64_t nowUs);
    /// Releases every packet that has waited the window by nowUs, and those following it.
    void Expire(uint64_t nowUs);
    /// Releases everything held, in order, the gaps given up (the stream stops).
    void Flush();
    /// Flush, and forget the sequence: the next packet starts a new one.
    void Restart();
    /// One packet released, its bytes valid until the next call on the window.
    struct Released {
        std::span<const uint8_t> packet;
        uint64_t arrivalUs = 0;
        bool held = false;  // it waited in the window; otherwise it goes on as it arrived
    };
    /// The next released packet; nothing once all released packets have been taken.
    std::optional<Released> Next();

    /// When the packet held longest will have waited the window; nothing when none is held.
    std::optional<uint64_t> DeadlineUs() const;
    size_t Held() const { return heldCount; }
    uint64_t WindowUs() const { return windowUs; }

private:
    struct HeldPacket {
        uint16_t sequence = 0;
        uint8_t buffer = 0;
        uint32_t repeats = 0;  // copies that arrived while it was held; they go on after it
        uint64_t arrivalUs = 0;
    };
    struct Release {
        const uint8_t* data = nullptr;
        size_t size = 0;
        uint64_t arrivalUs = 0;
        uint32_t repeats = 0;
        int16_t buffer = -1;  // index into buffers; -1 for the caller's own bytes
    };
    // Held packets plus one that arrives, plus room for a flush from inside a delivery.
    static constexpr size_t kQueueCapacity = 2 * kMaxHeld + 2;

    void Hold(std::span<const uint8_t> packet, uint16_t sequence, uint64_t nowUs);
    /// Releases the held packets up to `last` in order, gives up the numbers up to it that did
    /// not come, then releases what follows in order.
    void ReleaseThrough(uint16_t last);
    /// Releases the held packets that continue the sequence without a gap.
    void ReleaseRun();
    void ReleaseFront();
    void Enqueue(std::span<const uint8_t> packet, uint64_t arrivalUs, uint32_t repeats, int16_t buffer);
    std::optional<uint8_t> FreeBuffer() const;

    uint64_t windowUs;
    bool started = false;
    uint16_t next = 0;  // the number after the last one released
    /// After a packet far behind: the number that would show the numbers started again lower.
    std::optional<uint16_t> backProbe;
    /// Sorted by sequence number, oldest first; all lie within kMaxHeld after `next`.
    std::array<HeldPacket, kMaxHeld> held{};
    size_t heldCount = 0;
    /// Copies of held packets; each keeps its capacity, so holding allocates only until the
    /// buffers have grown to the stream's packet size.
    std::array<std::vector<uint8_t>, kMaxHeld> buffers;
    std::array<Release, kQueueCapacity> queue{};
    size_t queueHead = 0;
    size_t queueCount = 0;
};
