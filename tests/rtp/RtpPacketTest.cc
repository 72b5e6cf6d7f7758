/*
 * Feeds hand-made packets to BuildRtpPacket and checks the descriptor it returns, or that it
 * returns none. Header lays out a packet, With overwrites single octets in it, and ExactBuffer
 * holds the result on the heap while the parser reads it. The descriptor's pointers lead into that
 * block, so the buffer has to outlive every check on them. One table lists accepted packets with
 * their expected layout, a second lists packets to refuse, and a final sweep checks bounds over
 * many generated inputs.
 */
#include "rtp/RtpPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

/// The bytes in a heap block of exactly their size, so that AddressSanitizer sees any read
/// past the packet.
class ExactBuffer {
public:
    // An empty packet still gets a block of its own, as new[] of size zero returns a non-null
    // pointer. The copy is skipped then, because data() of an empty vector may be null and memcpy
    // must not be given null.
    explicit ExactBuffer(const Bytes& bytes) : length(bytes.size()), block(new uint8_t[bytes.size()]) {
        if (length) std::memcpy(block.get(), bytes.data(), length);
    }
    std::span<const uint8_t> Span() const { return {block.get(), length}; }
    const uint8_t* Begin() const { return block.get(); }
    const uint8_t* End() const { return block.get() + length; }

private:
    size_t length;
    std::unique_ptr<uint8_t[]> block;
};

// The fixed twelve octets carry payload type 96 with the marker clear (0x60), sequence 0x1234,
// timestamp 0x0E10 = 3600 and the SSRC. The extra octets start at index 12 and serve as CSRCs,
// extension, payload or padding, depending on the bits in `first`.
Bytes Header(uint8_t first, size_t extra = 0, uint8_t fill = 0xAB) {
    Bytes b = {first, 0x60, 0x12, 0x34, 0, 0, 0x0E, 0x10, 0xDE, 0xAD, 0xBE, 0xEF};
    b.insert(b.end(), extra, fill);
    return b;
}

// Works on its own copy, and at() throws on an index outside the packet, so a mistyped case cannot
// write past the vector.
Bytes With(Bytes b, std::initializer_list<std::pair<size_t, uint8_t>> pokes) {
    for (auto [at, value] : pokes) b.at(at) = value;
    return b;
}

// Offsets count from the packet's first octet, and payloadOffset + payloadLength + padding equals
// the packet's size in each case.
struct ValidCase {
    const char* name;
    Bytes packet;
    size_t payloadOffset;
    size_t payloadLength;
    uint64_t padding;
    bool hasCsrcs;
    bool hasExtension;
};

class RtpPacketValidTest : public testing::TestWithParam<ValidCase> {};

TEST_P(RtpPacketValidTest, DescriptorPointsWhereTheRulesSay) {
    const ValidCase& c = GetParam();
    ExactBuffer buffer(c.packet);
    auto packet = BuildRtpPacket(buffer.Span());
    // Must be an ASSERT: the checks below dereference the optional.
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->header, buffer.Begin());
    EXPECT_EQ(size_t(packet->payload - buffer.Begin()), c.payloadOffset);
    EXPECT_EQ(packet->payloadLength, c.payloadLength);
    EXPECT_EQ(packet->padding, c.padding);
    EXPECT_EQ(packet->csrcs != nullptr, c.hasCsrcs);
    if (c.hasCsrcs) {
        EXPECT_EQ(packet->csrcs, buffer.Begin() + 12);
    }
    EXPECT_EQ(packet->extension != nullptr, c.hasExtension);
    EXPECT_EQ(packet->extensionData != nullptr, c.hasExtension);
    if (c.hasExtension) {
        // The extension header takes four octets. An extension of zero words still has a non-null
        // data pointer, which here equals the payload's.
        EXPECT_EQ(packet->extensionData, packet->extension + 4);
    }
    EXPECT_EQ(packet->TotalLength(), c.packet.size());
    EXPECT_EQ(packet->Sequence(), 0x1234);
    EXPECT_EQ(packet->Timestamp(), 3600u);
    EXPECT_EQ(packet->Ssrc(), 0xDEADBEEF);
    EXPECT_EQ(packet->PayloadType(), 96);
}

// The padding count is the packet's last octet and includes itself: PaddingExcluded has 22 octets
// with a 4 at index 21, leaving 22 - 12 - 4 = 6 of payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpPacketValidTest,
    testing::Values(ValidCase{"Plain", Header(0x80, 4), 12, 4, 0, false, false},
                    ValidCase{"HeaderOnly", Header(0x80), 12, 0, 0, false, false},
                    // CC = 2 and an extension of one word: the payload starts 12 + 8 + 8 = 28 bytes in.
                    ValidCase{"CsrcsAndExtension", With(Header(0x92, 8 + 8 + 3), {{22, 0}, {23, 1}}), 28, 3, 0, true,
                              true},
                    ValidCase{"EmptyExtension", With(Header(0x90, 4 + 2), {{14, 0}, {15, 0}}), 16, 2, 0, false, true},
                    ValidCase{"PaddingExcluded", With(Header(0xA0, 10), {{21, 4}}), 12, 6, 4, false, false},
                    ValidCase{"PaddingFillsPayload", With(Header(0xA0, 5), {{16, 5}}), 12, 0, 5, false, false},
                    ValidCase{"AllFifteenCsrcs", Header(0x8F, 60 + 1), 72, 1, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    Bytes packet;
};

class RtpPacketMalformedTest : public testing::TestWithParam<MalformedCase> {};

TEST_P(RtpPacketMalformedTest, IsDropped) {
    ExactBuffer buffer(GetParam().packet);
    EXPECT_FALSE(BuildRtpPacket(buffer.Span()).has_value());
}

// Several cases miss by a single octet: fifteen CSRCs need 60 and get 59, two extension words need
// 8 and get 7. In the last two, padding of 3 would fit the packet but not the 2 octets left after
// the CSRC or extension.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtpPacketMalformedTest,
    testing::Values(MalformedCase{"Empty", {}}, MalformedCase{"OneByte", {0x80}},
                    MalformedCase{"ElevenBytes", Bytes(11, 0x80)}, MalformedCase{"CsrcListPastEnd", Header(0x8F, 59)},
                    MalformedCase{"OneCsrcPastEnd", Header(0x81, 3)},
                    MalformedCase{"ExtensionHeaderCut", Header(0x90, 3)},
                    MalformedCase{"ExtensionHeaderAfterCsrcsCut", Header(0x91, 4 + 2)},
                    MalformedCase{"ExtensionDataPastEnd", With(Header(0x90, 4 + 7), {{14, 0}, {15, 2}})},
                    MalformedCase{"ExtensionLengthHuge", With(Header(0x90, 4 + 4), {{14, 0xFF}, {15, 0xFF}})},
                    MalformedCase{"PaddingZero", With(Header(0xA0, 4), {{15, 0}})},
                    MalformedCase{"PaddingLargerThanPayload", With(Header(0xA0, 3), {{14, 4}})},
                    MalformedCase{"PaddingOnBareHeader", Header(0xA0)},
                    MalformedCase{"PaddingReachesIntoCsrcs", With(Header(0xA1, 4 + 2), {{17, 3}})},
                    MalformedCase{"PaddingReachesIntoExtension",
                                  With(Header(0xB0, 4 + 2), {{14, 0}, {15, 0}, {17, 3}})}),
    [](const auto& info) { return std::string(info.param.name); });

// Every first octet (so every CC, X and P combination) over every short length and a few last
// octets: either no descriptor, or one whose parts lie inside the packet and add up to it.
TEST(RtpPacketTest, NoDescriptorReachesOutsideThePacket) {
    // An int counter, since a uint8_t would wrap at 255 and never end the loop.
    for (int first = 0; first < 256; ++first) {
        for (size_t length = 0; length <= 40; ++length) {
            for (uint8_t last : {uint8_t(0), uint8_t(1), uint8_t(7), uint8_t(255)}) {
                Bytes bytes(length, 0);
                if (length > 0) bytes[0] = uint8_t(first);
                // Index 15 is the length's low octet only when CC is 0; each CSRC moves the
                // extension four octets further on.
                if (length > 15) bytes[15] = 1;  // extension length of one word when X is set
                // Written last, so at length 16 it replaces the extension length just set. At
                // length 1 it is skipped to keep the first octet.
                if (length > 1) bytes[length - 1] = last;
                ExactBuffer buffer(bytes);
                auto packet = BuildRtpPacket(buffer.Span());
                if (!packet) continue;
                SCOPED_TRACE(testing::Message() << "first " << first << " length " << length << " last " << int(last));
                // Stops the test before Begin() + 12 could point beyond a shorter block.
                ASSERT_GE(length, 12u);
                EXPECT_GE(packet->payload, buffer.Begin() + 12);
                EXPECT_LE(packet->payload + packet->payloadLength + packet->padding, buffer.End());
                EXPECT_EQ(packet->TotalLength(), length);
                if (packet->extension) {
                    EXPECT_LE(packet->extensionData, packet->payload);
                }
            }
        }
    }
}

}  // namespace
