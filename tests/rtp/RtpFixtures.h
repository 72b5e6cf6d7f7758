#pragma once

// Small helpers shared by the RTP tests: packets (support/RtpBuilder.h), a sink that keeps
// what a parser hands on, and a clock the test moves by hand.

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "rtp/RtpPacket.h"
#include "rtp/RtpParser.h"
#include "support/RtpBuilder.h"

namespace rtp_test {

/// Delivers one packet as a session would: a descriptor over bytes that live for the call.
inline void Feed(RtpParser& parser, const Bytes& packet) {
    auto descriptor = BuildRtpPacket(packet);
    if (descriptor) parser.HandlePacket(*descriptor);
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
