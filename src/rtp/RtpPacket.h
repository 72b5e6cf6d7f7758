#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>

/// Descriptor of one received RTP packet, passed by reference down the packet path so that a
/// packet costs no allocation. The pointers refer into the receive buffer and are valid only
/// during the call that delivers the packet; a parser that keeps bytes copies them.
///
///  0                   1                   2                   3
///  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
/// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
/// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
/// |                           timestamp                           |
/// |           synchronization source (SSRC) identifier            |
/// |            contributing source (CSRC) identifiers             |
/// |      defined by profile       |            length             |
/// |                        header extension                       |
struct RtpPacket {
    const uint8_t* header = nullptr;
    const uint8_t* csrcs = nullptr;
    const uint8_t* extension = nullptr;
    const uint8_t* extensionData = nullptr;
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    uint64_t padding = 0;
    /// When a packet held back for reordering arrived; zero when it is handed on as it arrives.
    timespec arrival{};

    // Fixed-header fields (the fixed header always lies within the packet).
    uint8_t Version() const { return header[0] >> 6; }
    bool PaddingBit() const { return (header[0] >> 5) & 1; }
    bool ExtensionBit() const { return (header[0] >> 4) & 1; }
    uint8_t CsrcCount() const { return header[0] & 0x0F; }
    bool Marker() const { return header[1] >> 7; }
    uint8_t PayloadType() const { return header[1] & 0x7F; }
    uint16_t Sequence() const { return static_cast<uint16_t>((header[2] << 8) | header[3]); }
    uint32_t Timestamp() const {
        return (uint32_t(header[4]) << 24) | (uint32_t(header[5]) << 16) | (uint32_t(header[6]) << 8) | header[7];
    }
    uint32_t Ssrc() const {
        return (uint32_t(header[8]) << 24) | (uint32_t(header[9]) << 16) | (uint32_t(header[10]) << 8) | header[11];
    }
    std::span<const uint8_t> Payload() const { return {payload, payloadLength}; }
    /// Header, CSRCs and extension, plus payload and padding: the whole packet.
    size_t TotalLength() const { return size_t(payload - header) + payloadLength + padding; }
};

/// Builds a descriptor over one packet, validating in order: fixed header fits, CSRC list fits,
/// extension header fits, extension data fits, padding fits. Nothing when any of them does not.
std::optional<RtpPacket> BuildRtpPacket(std::span<const uint8_t> packet);
