#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>

#include "eventloop/Callback.h"
#include "rtp/ReorderWindow.h"
#include "rtp/SsrcLock.h"

class NetworkThread;
struct Timer;

/// The reorder window between a session's receive path and its parsers, with the timer that
/// releases held packets when no further packet comes. Packets of the media's payload type from
/// the source the parsers lock on (SsrcLock, the same rules) go through the window; anything
/// else goes straight on, so that a stray source's numbers never disturb the window. Network
/// thread only.
class ReorderStage {
public:
    /// Where packets go on, in order; the bytes are valid only during the call. `arrival`
    /// (monotonic) is when the packet arrived, zero for "now": the hold must not show in the
    /// jitter and timing the parsers measure.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void DeliverInOrder(std::span<const uint8_t> packet, const timespec& arrival) = 0;
    };

    /// The window in milliseconds for the user's choice (-1 = the transport's default).
    static uint32_t WindowMsFor(int32_t chosenMs, bool datagrams);

    ReorderStage(NetworkThread* thread, Sink* sink);
    ~ReorderStage();
    ReorderStage(const ReorderStage&) = delete;
    ReorderStage& operator=(const ReorderStage&) = delete;

    /// Releases what is held, then starts a new sequence with a window of `windowMs` (0 = off)
    /// for packets of `payloadType`, from the source a SETUP answer announced if it did.
    void Restart(uint32_t windowMs, int32_t payloadType, std::optional<uint32_t> announcedSsrc = std::nullopt);
    /// One packet as it arrived; `arrival` (monotonic) is when the kernel took it, zero when
    /// unknown (then it arrived now).
    void Receive(std::span<const uint8_t> packet, const timespec& arrival = timespec{});
    /// Releases everything held, in order (the stream stops or starts again).
    void Flush();

    bool Enabled() const { return enabled; }
    size_t Held() const { return window.Held(); }

private:
    int OnTimer(void* arg);
    /// Hands on what the window released, and keeps the timer on the next deadline.
    void Deliver();

    NetworkThread* thread;
    Sink* sink;
    ReorderWindow window{0};
    bool enabled = false;
    int32_t payloadType = -1;
    SsrcLock sources;
    MethodCallback<ReorderStage> timerCallback;
    Timer* timer = nullptr;
    /// Set during Deliver: a flush from inside a delivery only queues, the running loop hands
    /// it on.
    bool delivering = false;
};
