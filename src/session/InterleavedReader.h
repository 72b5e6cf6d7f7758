#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

/// Cuts the byte stream of an RTSP connection into "$" frames (RFC 2326, 10.12), resuming at
/// any byte: a frame may arrive in any number of pieces. Bytes between frames that do not start
/// one (a bare CR LF that some cameras send) are skipped and counted. The 16-bit length field
/// caps a frame, so the buffer for a frame split across reads never passes 64 KiB; it is sized
/// by the largest split frame seen.
class InterleavedReader {
public:
    /// Receives every whole frame; the packet is valid only during the call.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void OnInterleavedFrame(uint8_t channel, std::span<const uint8_t> packet) = 0;
    };

    /// Takes the next bytes of the connection.
    void Feed(std::span<const uint8_t> bytes, Sink& sink);
    /// Bytes that can be read without passing the end of the frame under way: 0 between frames,
    /// else the rest of the header or of the packet. Reading no more than this leaves the
    /// connection at a frame boundary for someone else to read.
    size_t BytesToBoundary() const;
    bool AtBoundary() const { return state == State::Dollar; }
    uint64_t SkippedBytes() const { return skipped; }
    uint64_t Frames() const { return frames; }
    void Reset();

private:
    enum class State { Dollar, Channel, LengthHigh, LengthLow, Packet };

    State state = State::Dollar;
    uint8_t channel = 0;
    uint16_t length = 0;
    size_t held = 0;  // bytes of the packet gathered in `buffer`
    std::vector<uint8_t> buffer;
    uint64_t skipped = 0;
    uint64_t frames = 0;
};
