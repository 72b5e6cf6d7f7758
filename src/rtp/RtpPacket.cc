#include "rtp/RtpPacket.h"

#include "rtp/ByteReader.h"

namespace {

constexpr size_t kFixedHeaderBytes = 12;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kCsrcCountMask = 0x0F;

}  // namespace

// Every length field is checked against the bytes that are really there before it is used,
// in header order, so no pointer of the descriptor can point past the packet.
std::optional<RtpPacket> BuildRtpPacket(std::span<const uint8_t> packet) {
    ByteReader reader(packet);
    uint8_t first = 0;
    if (!reader.ReadU8(first) || !reader.Skip(kFixedHeaderBytes - 1)) return std::nullopt;

    RtpPacket result;
    result.header = packet.data();

    size_t csrcCount = first & kCsrcCountMask;
    if (csrcCount > 0) {
        result.csrcs = packet.data() + reader.Offset();
        if (!reader.Skip(4 * csrcCount)) return std::nullopt;
    }

    if (first & kExtensionBit) {
        // Extension header: 16-bit profile word, 16-bit length in 32-bit words, then the data.
        result.extension = packet.data() + reader.Offset();
        uint16_t profile = 0;
        uint16_t words = 0;
        if (!reader.ReadU16(profile) || !reader.ReadU16(words)) return std::nullopt;
        result.extensionData = packet.data() + reader.Offset();
        if (!reader.Skip(4 * size_t(words))) return std::nullopt;
    }

    if (first & kPaddingBit) {
        // The count includes its own octet, so 0 cannot come from a sound sender.
        uint8_t count = 0;
        if (!reader.PeekAt(packet.size() - 1, count) || count == 0 || count > reader.Remaining()) return std::nullopt;
        result.padding = count;
    }

    result.payload = packet.data() + reader.Offset();
    result.payloadLength = reader.Remaining() - result.padding;
    return result;
}
