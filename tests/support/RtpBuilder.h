#pragma once

// Packets as a camera sends them, for tests: an RTP packet from its header fields, and the "$"
// frame that carries a packet interleaved on an RTSP connection.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rtp_test {

using Bytes = std::vector<uint8_t>;

struct PacketFields {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    uint8_t payloadType = 96;
    uint32_t ssrc = 0x11223344;
    Bytes payload;
};

/// A 12-byte RTP header (version 2, no CSRC, extension or padding) and the payload.
inline Bytes MakeRtp(const PacketFields& f) {
    const uint8_t header[] = {0x80,
                              uint8_t((f.marker ? 0x80 : 0) | (f.payloadType & 0x7F)),
                              uint8_t(f.sequence >> 8),
                              uint8_t(f.sequence),
                              uint8_t(f.timestamp >> 24),
                              uint8_t(f.timestamp >> 16),
                              uint8_t(f.timestamp >> 8),
                              uint8_t(f.timestamp),
                              uint8_t(f.ssrc >> 24),
                              uint8_t(f.ssrc >> 16),
                              uint8_t(f.ssrc >> 8),
                              uint8_t(f.ssrc)};
    // Sized once: growing a 12-byte vector by insert trips a false -Warray-bounds in GCC 12.
    Bytes b(sizeof header + f.payload.size());
    std::copy(std::begin(header), std::end(header), b.begin());
    std::copy(f.payload.begin(), f.payload.end(), b.begin() + sizeof header);
    return b;
}

/// "$", channel, the 16-bit length (the packet's own unless `announced` says otherwise, to
/// make a frame that lies), then the packet.
inline Bytes Interleaved(uint8_t channel, std::span<const uint8_t> packet,
                         std::optional<uint16_t> announced = std::nullopt) {
    const uint16_t length = announced.value_or(uint16_t(packet.size()));
    Bytes frame(4 + packet.size());
    frame[0] = '$';
    frame[1] = channel;
    frame[2] = uint8_t(length >> 8);
    frame[3] = uint8_t(length);
    std::copy(packet.begin(), packet.end(), frame.begin() + 4);
    return frame;
}

/// The same frame as text, for servers that write strings.
inline std::string InterleavedText(uint8_t channel, std::string_view packet) {
    const Bytes frame = Interleaved(channel, {reinterpret_cast<const uint8_t*>(packet.data()), packet.size()});
    return std::string(frame.begin(), frame.end());
}

}  // namespace rtp_test
