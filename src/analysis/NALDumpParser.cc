#include "analysis/NALDumpParser.h"

#include <utility>

#include "common/OutputLines.h"
#include "rtp/ByteReader.h"
#include "session/SdpDescription.h"
#include "session/Session.h"

namespace rtp_debug {

NALDumpParser::NALDumpParser(FILE* out, std::string tag) : RtpParser(0, 0), out(out), tag(std::move(tag)) {}

void NALDumpParser::Attach(ParserHost* session) {
    if (!Remember(session)) return;
    RegisterKey(session, kPayloadType);
}

// Looked up per packet: a reconnection may bring a new description.
SdpCodec NALDumpParser::DescribedCodec() const {
    // Only a session carries a description; the cost beside printing a line is nothing.
    const auto* session = dynamic_cast<const Session*>(AttachedSession());
    const SdpDescription* description = session != nullptr ? session->Description() : nullptr;
    if (description == nullptr) return SdpCodec::Other;
    for (const auto& media : description->medias) {
        if (media->payloadType == uint32_t(kPayloadType)) return media->codec;
    }
    return SdpCodec::Other;
}

void NALDumpParser::HandlePacket(const RtpPacket& packet) {
    if (packet.PayloadType() != kPayloadType) return;
    ByteReader payload(packet.Payload());
    uint8_t header0 = 0;
    if (!payload.ReadU8(header0)) return;
    unsigned type = header0 & 0x1F;
    unsigned nriOrLayer = (header0 >> 5) & 3;
    bool h265 = false;
    switch (DescribedCodec()) {
    case SdpCodec::H265: h265 = true; break;
    case SdpCodec::H26x:
        // Read as the media parser will: by the headers seen so far.
        guess.Offer(packet.Payload());
        h265 = guess.Leader() == H26xCodec::H265;
        break;
    default: break;
    }
    if (h265) {
        // |F|   Type    |  LayerId  | TID |
        uint8_t header1 = 0;
        if (!payload.ReadU8(header1)) return;
        type = (header0 >> 1) & 0x3F;
        nriOrLayer = ((header0 & 1u) << 5) | (header1 >> 3);
    }
    fprintf(out, "%sNALDUMP:\t%u\t%u\t%u\t%u\t%zu\n", tag.c_str(), packet.Timestamp(), type, nriOrLayer,
            unsigned(header0 >> 7), packet.payloadLength);
    FlushLines(out);
}

}  // namespace rtp_debug
