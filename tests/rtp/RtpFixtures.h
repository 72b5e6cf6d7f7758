#pragma once

// Small builders shared by the RTP tests: packets from header fields, a sink that keeps what
// a parser hands on, and a clock the test moves by hand.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <algorithm>
#include <iterator>
#include <vector>

#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "rtp/RtpPacket.h"
#include "rtp/RtpParser.h"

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

/// Delivers one packet as a session would: a descriptor over bytes that live for the call.
inline void Feed(RtpParser& parser, const Bytes& packet) {
    auto descriptor = BuildRtpPacket(packet);
    if (descriptor) parser.HandlePacket(std::move(descriptor));
}

inline Bytes FrameBytes(const MediaFrame& frame) { return Bytes(frame.Bytes().begin(), frame.Bytes().end()); }

/// Keeps every frame and event a parser hands on.
class RecordingSink : public FrameSink {
public:
    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override { frames.push_back(std::move(frame)); }
    void NotifyOutputs(int code) override { events.push_back(code); }

    std::vector<Bytes> Payloads() const {
        std::vector<Bytes> result;
        for (const auto& f : frames) result.push_back(FrameBytes(*f));
        return result;
    }

    std::vector<std::unique_ptr<MediaFrame>> frames;
    std::vector<int> events;
};

/// A monotonic clock that moves only when the test says so.
struct ManualClock {
    timespec now{1000, 0};
    void AdvanceMs(long ms) {
        now.tv_sec += ms / 1000;
        now.tv_nsec += (ms % 1000) * 1000000;
        if (now.tv_nsec >= 1000000000) {
            now.tv_sec += 1;
            now.tv_nsec -= 1000000000;
        }
    }
    RtpParser::Clock Hook() {
        return [this] { return now; };
    }
};

/// A time stamp as one comparable number.
inline int64_t Ns(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace rtp_test
