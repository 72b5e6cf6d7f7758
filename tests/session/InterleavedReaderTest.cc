/*
 * Feeds byte streams of "$"-framed packets to an InterleavedReader in pieces of varying size and
 * checks that the frames delivered to the sink do not depend on how the bytes were split. Small
 * helpers build the frames and keep the expected result beside the bytes, and a recording sink
 * collects what the reader reports. A further test reads only as far as the reader asks, to show
 * that it can stop exactly between two frames.
 */
#include "session/InterleavedReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder : InterleavedReader::Sink {
    void OnInterleavedFrame(uint8_t channel, std::span<const uint8_t> packet) override {
        // The packet is copied because the span only views memory that it does not own.
        frames.emplace_back(channel, Bytes(packet.begin(), packet.end()));
    }
    std::vector<std::pair<uint8_t, Bytes>> frames;
};

// The header is four bytes: "$", the channel and the length with its high byte first. A packet of
// 300 bytes has the length bytes 0x01 0x2C; above 65535 the high bits would be lost.
Bytes Frame(uint8_t channel, const Bytes& packet) {
    Bytes frame = {'$', channel, uint8_t(packet.size() >> 8), uint8_t(packet.size())};
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

Bytes Payload(size_t size, uint8_t seed) {
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = uint8_t(seed + i);
    return payload;
}

// Frames as a camera sends them, with a bare CR LF between two of them and an empty frame; the
// packets hold no "$" at a frame start, but do inside.
struct Stream {
    Bytes bytes;
    std::vector<std::pair<uint8_t, Bytes>> frames;
    // Counts the bytes outside frames, which SkippedBytes() must match: 2 + 4 = 6 for
    // CameraStream().
    uint64_t stray = 0;
    void Add(uint8_t channel, Bytes packet) {
        const Bytes frame = Frame(channel, packet);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        frames.emplace_back(channel, std::move(packet));
    }
    void Stray(const Bytes& junk) {
        bytes.insert(bytes.end(), junk.begin(), junk.end());
        stray += junk.size();
    }
};

Stream CameraStream() {
    Stream s;
    s.Add(0, Payload(40, 0x80));
    s.Stray({'\r', '\n'});
    // This packet starts with "$" itself. Taken for a header, its first bytes 24 25 26 27 would
    // announce 0x2627 = 9767 bytes and swallow the rest of the stream, so the reader must go by
    // the length.
    s.Add(1, Payload(28, '$'));
    s.Add(0, {});
    s.Stray({'\r', '\n', '\r', '\n'});
    s.Add(20, Payload(300, 7));
    return s;
}

TEST(InterleavedReaderTest, EverySplitGivesTheSameFrames) {
    const Stream stream = CameraStream();
    // Both ends are included, so the first and last rounds also feed an empty piece.
    for (size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
        InterleavedReader reader;
        Recorder recorder;
        reader.Feed({stream.bytes.data(), cut}, recorder);
        reader.Feed({stream.bytes.data() + cut, stream.bytes.size() - cut}, recorder);
        ASSERT_EQ(recorder.frames, stream.frames) << "cut at " << cut;
        EXPECT_EQ(reader.SkippedBytes(), stream.stray);
        EXPECT_TRUE(reader.AtBoundary());
    }
    // One byte at a time.
    InterleavedReader reader;
    Recorder recorder;
    for (uint8_t byte : stream.bytes) reader.Feed({&byte, 1}, recorder);
    EXPECT_EQ(recorder.frames, stream.frames);
}

TEST(InterleavedReaderTest, ReadingUpToTheBoundaryNeverTakesTheNextFrame) {
    const Bytes first = Frame(0, Payload(1000, 1));
    const Bytes second = Frame(0, Payload(10, 2));
    Bytes bytes = first;
    bytes.insert(bytes.end(), second.begin(), second.end());
    // The starts stop inside the header (1 and 2), just after it (4) and inside the packet (500).
    for (size_t start : {size_t(1), size_t(2), size_t(4), size_t(500)}) {
        InterleavedReader reader;
        Recorder recorder;
        reader.Feed({bytes.data(), start}, recorder);
        size_t at = start;
        // What a reader does once a request waits: no more than the frame under way.
        for (int steps = 0; !reader.AtBoundary() && steps < 10; ++steps) {
            // While the header is incomplete the packet length is unknown, so one request may not
            // reach the end of the frame; hence the loop, capped at 10 steps so that a stuck
            // reader fails the test.
            const size_t take = reader.BytesToBoundary();
            ASSERT_GT(take, 0u);
            reader.Feed({bytes.data() + at, take}, recorder);
            at += take;
        }
        EXPECT_EQ(at, first.size()) << "started with " << start;
        EXPECT_EQ(recorder.frames.size(), 1u);
        EXPECT_EQ(reader.BytesToBoundary(), 0u);
    }
}

TEST(InterleavedReaderTest, LargestFrameSplitAcrossReads) {
    // 65535 is the most that the 16-bit length can hold. With its header the frame has 65539
    // bytes, fed in 47 pieces, the last of 1139.
    const Bytes frame = Frame(0, Payload(65535, 3));
    InterleavedReader reader;
    Recorder recorder;
    for (size_t at = 0; at < frame.size(); at += 1400)
        reader.Feed({frame.data() + at, std::min<size_t>(1400, frame.size() - at)}, recorder);
    ASSERT_EQ(recorder.frames.size(), 1u);
    EXPECT_EQ(recorder.frames[0].second, Payload(65535, 3));
}

}  // namespace
