#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

class ByteReader;

/// One "$" frame of RTP or RTCP interleaved on the RTSP connection (RFC 2326, 10.12):
///
///  0                   1                   2                   3
///  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
/// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
/// |      '$'      |    channel    |            length             |
/// |                 packet (length octets) ...                    |
struct InterleavedFrame {
    /// "$", channel and length; the 16-bit length field itself caps a packet at 65535 bytes.
    static constexpr size_t kHeaderBytes = 4;

    uint8_t channel = 0;
    std::span<const uint8_t> packet;

    /// Reads one frame and moves the reader past it. Nothing (reader unmoved) when the bytes
    /// do not begin with "$" or the length announces more than is there.
    static std::optional<InterleavedFrame> Read(ByteReader& reader);
};
