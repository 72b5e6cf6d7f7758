#include "analysis/NALDumpParser.h"

#include "rtp/ByteReader.h"

namespace rtp_debug {

NALDumpParser::NALDumpParser(FILE* out) : RtpParser(0, 0), out(out) {}

void NALDumpParser::Attach(Session* session) {
    if (!Remember(session)) return;
    RegisterKey(session, kPayloadType);
}

void NALDumpParser::HandlePacket(std::unique_ptr<RtpPacket> packet) {
    if (packet->PayloadType() != kPayloadType) return;
    ByteReader payload(packet->Payload());
    uint8_t nal = 0;
    if (!payload.ReadU8(nal)) return;
    fprintf(out, "NALDUMP:\t%u\t%u\t%u\t%u\t%zu\n", packet->Timestamp(), unsigned(nal & 0x1F),
            unsigned((nal >> 5) & 3), unsigned(nal >> 7), packet->payloadLength);
    fflush(out);
}

}  // namespace rtp_debug
