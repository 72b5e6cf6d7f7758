// The RTSP connection after the hand-over: "$" frames and RTSP messages in any order. The
// resumable reader fed the stream whole and cut into pieces must find the same frames and
// messages with the same counts; the session's frame handler takes every piece.
//
// Input: the cuts (see FuzzInput::Cuts), then the connection's bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "FuzzInput.h"
#include "ManualClock.h"
#include "MemoryStream.h"
#include "analysis/RtpDumpParser.h"
#include "eventloop/NetworkThread.h"
#include "rtp/RtpH264Parser.h"
#include "session/RtspReader.h"
#include "session/RtspRtpSession.h"

namespace {

struct Event {
    uint8_t channel;  // 255 for a message
    std::vector<uint8_t> bytes;
    bool operator==(const Event&) const = default;
};

class EventList : public RtspReader::Sink {
public:
    bool OnFrame(uint8_t channel, std::span<const uint8_t> packet) override {
        // Nothing that is not an RTP or RTCP packet is ever handed on as one.
        Check(packet.empty() || (packet[0] & 0xC0) == 0x80);
        events.push_back({channel, {packet.begin(), packet.end()}});
        return true;
    }
    bool OnMessage(RtspMessage& message) override {
        Check(message.body.size() <= kMaxMessageBodyBytes);
        const std::string text = std::to_string(message.status) + message.method + message.uri + "|" + message.body;
        events.push_back({255, {text.begin(), text.end()}});
        return true;
    }
    std::vector<Event> events;

private:
    static void Check(bool condition) {
        if (!condition) std::abort();
    }
};

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    curl_global_init(CURL_GLOBAL_ALL);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const auto cuts = input.Cuts();
    const auto rest = input.Rest();
    // Copied so that AddressSanitizer sees the stream's own end.
    const std::vector<uint8_t> stream(rest.begin(), rest.end());
    const auto pieces = FuzzInput::Split(stream, cuts);

    RtspReader whole;
    EventList wholeEvents;
    whole.Feed(stream, wholeEvents);

    RtspReader split;
    EventList splitEvents;
    for (const auto piece : pieces) {
        // Each piece in a buffer of its own, as each read of the socket gives it.
        const std::vector<uint8_t> copy(piece.begin(), piece.end());
        split.Feed(copy, splitEvents);
    }
    Check(splitEvents.events == wholeEvents.events);
    Check(split.Count().strayBytes == whole.Count().strayBytes && split.Count().lostSync == whole.Count().lostSync);
    Check(split.Count().frames + split.Count().messages == wholeEvents.events.size());
    Check(split.AtBoundary() == whole.AtBoundary());

    // The session's frame handler, with the stream's packets going on to a
    // depacketizer and the packet dump.
    MemoryStream out;
    ManualClock clock;
    auto now = [&clock] { return clock.Now(); };
    NetworkThread thread;
    RtspRtpSession session("rtsp://127.0.0.1/tarn-media/media.amp", "user", "secret", &thread);
    RtpH264Parser h264(96, 90000, {}, {});
    rtp_debug::RtpDumpParser dump(out.Stream(), now);
    for (RtpParser* parser : {static_cast<RtpParser*>(&h264), static_cast<RtpParser*>(&dump)}) {
        parser->SetClock(now);
        parser->Attach(&session);
    }
    for (const auto piece : pieces) {
        const std::vector<uint8_t> copy(piece.begin(), piece.end());
        session.ReceiveInterleaved(copy);
        clock.AdvanceMs(1);
    }
    h264.Detach(&session);
    dump.Detach(&session);
    return 0;
}
