#pragma once

// A small RTP packetizer for H.264 (RFC 6184) and H.265 (RFC 7798), written for the tests from
// the RFCs, independently of the depacketizer: single NAL units, aggregates of the small units
// that fit together, fragmentation units for what does not fit.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/RtpFixtures.h"
#include "rtp/VideoFrameH26x.h"

namespace rtp_test {

struct Packetization {
    size_t maxPayload = 1400;
    bool aggregate = false;  // put consecutive units that fit into one STAP-A or AP
};

namespace packetizer_detail {

inline size_t HeaderLength(H26xCodec codec) { return codec == H26xCodec::H265 ? 2 : 1; }

inline Bytes AggregateHeader(H26xCodec codec, const Bytes& first) {
    if (codec == H26xCodec::H265) return {uint8_t((first[0] & 0x81) | (48 << 1)), first[1]};
    return {uint8_t((first[0] & 0xE0) | 24)};
}

inline std::vector<Bytes> Fragment(H26xCodec codec, const Bytes& nal, size_t maxPayload) {
    std::vector<Bytes> packets;
    const size_t header = HeaderLength(codec);
    Bytes prefix;
    uint8_t type = 0;
    if (codec == H26xCodec::H265) {
        type = (nal[0] >> 1) & 0x3F;
        prefix = {uint8_t((nal[0] & 0x81) | (49 << 1)), nal[1], 0};
    } else {
        type = nal[0] & 0x1F;
        prefix = {uint8_t((nal[0] & 0xE0) | 28), 0};
    }
    const size_t chunk = maxPayload - prefix.size();
    for (size_t at = header; at < nal.size(); at += chunk) {
        const size_t end = std::min(nal.size(), at + chunk);
        Bytes packet = prefix;
        packet.back() = uint8_t(type | (at == header ? 0x80 : 0) | (end == nal.size() ? 0x40 : 0));
        packet.insert(packet.end(), nal.begin() + at, nal.begin() + end);
        packets.push_back(std::move(packet));
    }
    return packets;
}

}  // namespace packetizer_detail

/// The RTP payloads of one access unit given as its NAL units (without start codes).
inline std::vector<Bytes> Packetize(H26xCodec codec, const std::vector<Bytes>& nals, const Packetization& how) {
    using namespace packetizer_detail;
    std::vector<Bytes> payloads;
    Bytes aggregate;
    size_t aggregated = 0;
    Bytes lastAlone;
    auto flush = [&] {
        if (aggregated == 1) {
            payloads.push_back(lastAlone);  // one unit alone goes as a single NAL unit packet
        } else if (aggregated > 1) {
            payloads.push_back(aggregate);
        }
        aggregate.clear();
        aggregated = 0;
    };
    for (const Bytes& nal : nals) {
        if (nal.size() > how.maxPayload) {
            flush();
            for (Bytes& fragment : Fragment(codec, nal, how.maxPayload)) payloads.push_back(std::move(fragment));
            continue;
        }
        if (!how.aggregate) {
            payloads.push_back(nal);
            continue;
        }
        if (aggregated > 0 && aggregate.size() + 2 + nal.size() > how.maxPayload) flush();
        if (aggregated == 0) aggregate = AggregateHeader(codec, nal);
        aggregate.push_back(uint8_t(nal.size() >> 8));
        aggregate.push_back(uint8_t(nal.size()));
        aggregate.insert(aggregate.end(), nal.begin(), nal.end());
        lastAlone = nal;
        aggregated += 1;
    }
    flush();
    return payloads;
}

}  // namespace rtp_test
