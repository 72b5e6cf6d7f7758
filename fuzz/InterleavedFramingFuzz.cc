// The "$" framing of RTP on the RTSP connection: the resumable reader fed the stream whole and
// cut into pieces must find the same frames, and so must the one-shot frame reader where the
// stream holds no stray bytes; the session's interleave handler takes every piece.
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
#include "rtp/ByteReader.h"
#include "rtp/RtpH264Parser.h"
#include "session/InterleavedFrame.h"
#include "session/InterleavedReader.h"
#include "session/RtspRtpSession.h"

namespace {

struct Frame {
    uint8_t channel;
    std::vector<uint8_t> packet;
    bool operator==(const Frame&) const = default;
};

class FrameList : public InterleavedReader::Sink {
public:
    void OnInterleavedFrame(uint8_t channel, std::span<const uint8_t> packet) override {
        frames.push_back({channel, {packet.begin(), packet.end()}});
    }
    std::vector<Frame> frames;
};

void Check(bool condition) {
    if (!condition) std::abort();
}

// What a reader says about the frame under way must agree with itself.
void CheckBoundary(const InterleavedReader& reader) { Check(reader.AtBoundary() == (reader.BytesToBoundary() == 0)); }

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

    InterleavedReader whole;
    FrameList wholeFrames;
    whole.Feed(stream, wholeFrames);
    CheckBoundary(whole);

    InterleavedReader split;
    FrameList splitFrames;
    for (const auto piece : pieces) {
        // Each piece in a buffer of its own, as each read of the socket gives it.
        const std::vector<uint8_t> copy(piece.begin(), piece.end());
        split.Feed(copy, splitFrames);
        CheckBoundary(split);
    }
    Check(splitFrames.frames == wholeFrames.frames);
    Check(split.SkippedBytes() == whole.SkippedBytes());
    Check(split.Frames() == whole.Frames() && whole.Frames() == wholeFrames.frames.size());
    Check(split.BytesToBoundary() == whole.BytesToBoundary());

    // Frames read back to back from the start are the resumable reader's first frames.
    ByteReader reader(stream);
    size_t index = 0;
    while (const auto frame = InterleavedFrame::Read(reader)) {
        Check(index < wholeFrames.frames.size());
        const Frame& expected = wholeFrames.frames[index++];
        Check(frame->channel == expected.channel &&
              std::equal(frame->packet.begin(), frame->packet.end(), expected.packet.begin(), expected.packet.end()));
    }

    // The session's handler, as libcurl calls it, with the stream's packets going on to a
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
