#include "analysis/NALDumpParser.h"

#include "common/OutputLines.h"
#include "rtp/ByteReader.h"
#include "session/SdpDescription.h"
#include "session/Session.h"

namespace rtp_debug {

NALDumpParser::NALDumpParser(FILE* out) : RtpParser(0, 0), out(out) {}

void NALDumpParser::Attach(Session* session) {
    if (!Remember(session)) return;
    RegisterKey(session, kPayloadType);
}

// Looked up per packet: a reconnection may bring a new description.
bool NALDumpParser::IsH265() const {
    const Session* session = AttachedSession();
    const SdpDescription* description = session != nullptr ? session->Description() : nullptr;
    if (description == nullptr) return false;
    for (const auto& media : description->medias) {
        if (media->payloadType == uint32_t(kPayloadType)) return media->codec == SdpCodec::H265;
    }
    return false;
}

void NALDumpParser::HandlePacket(std::unique_ptr<RtpPacket> packet) {
    if (packet->PayloadType() != kPayloadType) return;
    ByteReader payload(packet->Payload());
    uint8_t header0 = 0;
    if (!payload.ReadU8(header0)) return;
    unsigned type = header0 & 0x1F;
    unsigned nriOrLayer = (header0 >> 5) & 3;
    if (IsH265()) {
        // |F|   Type    |  LayerId  | TID |
        uint8_t header1 = 0;
        if (!payload.ReadU8(header1)) return;
        type = (header0 >> 1) & 0x3F;
        nriOrLayer = ((header0 & 1u) << 5) | (header1 >> 3);
    }
    fprintf(out, "NALDUMP:\t%u\t%u\t%u\t%u\t%zu\n", packet->Timestamp(), type, nriOrLayer, unsigned(header0 >> 7),
            packet->payloadLength);
    FlushLines(out);
}

}  // namespace rtp_debug
