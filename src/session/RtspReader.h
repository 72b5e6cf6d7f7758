#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "session/RtspMessage.h"

// Caps on what one message of the camera can make the reader hold.
inline constexpr size_t kMaxStartTokenLength = 32;         // "GET_PARAMETER", "RTSP/1.0"
inline constexpr size_t kMaxMessageBodyBytes = 64 * 1024;  // a larger body is cut, the rest rescanned
inline constexpr size_t kMaxChallenges = 8;                // WWW-Authenticate lines kept per answer

/// Cuts the byte stream of an RTSP connection into "$" frames (RFC 2326, 10.12) and RTSP
/// messages (answers and the camera's own requests), in any order, resuming at any byte: a
/// frame or a message may arrive in any number of pieces.
///
/// Bytes that start neither (a bare CR LF that some cameras send, or the rest of something
/// broken) are skipped and counted. A "$" whose packet does not begin like an RTP or RTCP
/// packet (version 2) is no frame: the reader has lost the framing, counts it, and looks again
/// from the byte after the "$" for the next frame or message, so that no part of a frame is ever
/// handed on as a packet. A "$" inside a message is text. The 16-bit length field caps a frame;
/// the line, header and body caps bound a message.
class RtspReader {
public:
    /// Receives what the reader found; a packet is valid only during the call. Returning
    /// false stops the reader at once (the connection is being closed): the rest is dropped.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual bool OnFrame(uint8_t channel, std::span<const uint8_t> packet) = 0;
        virtual bool OnMessage(RtspMessage& message) = 0;
    };

    struct Counters {
        uint64_t frames = 0;
        uint64_t messages = 0;
        uint64_t strayBytes = 0;  // bytes that began nothing, CR and LF among them
        uint64_t lostSync = 0;    // a "$" or a message that turned out to be none
    };

    /// Takes the next bytes of the connection.
    void Feed(std::span<const uint8_t> bytes, Sink& sink);
    /// Between two frames or messages.
    bool AtBoundary() const { return state == State::Idle; }
    const Counters& Count() const { return counters; }
    void Reset();

private:
    enum class State { Idle, Token, Line, SkipLine, Body, Channel, LengthHigh, LengthLow, FirstByte, Packet };

    /// One step on `bytes` from `at`; answers the new position (at most bytes.size()), or
    /// bytes.size() + 1 when the sink asked to stop.
    size_t Step(std::span<const uint8_t> bytes, size_t at, Sink& sink);
    void StartMessageLine(uint8_t first);
    /// A whole line of the message under way (without CR LF); false when the message is dropped.
    bool TakeLine(std::string_view line);
    bool Deliver(Sink& sink);
    void LoseSync() {
        ++counters.lostSync;
        state = State::Idle;
    }

    State state = State::Idle;
    // The frame under way.
    uint8_t channel = 0;
    uint16_t length = 0;
    uint8_t lengthHigh = 0;
    size_t held = 0;  // bytes of the packet gathered in `buffer`
    std::vector<uint8_t> buffer;
    // The message under way.
    std::string line;
    bool startLineRead = false;
    RtspMessage message;
    size_t bodyLength = 0;
    bool stopped = false;
    Counters counters;
};
