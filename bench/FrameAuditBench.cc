// Cost of what every frame goes through beyond its counts: the timestamp and key-frame audits
// (slice type, SPS facts of key frames) and the frozen-picture hash of key frames, over a
// second of a 25 fps, 1 Mbit/s H.264 stream (one key frame of 30 KB, 24 predicted frames of
// 4 KB), against copying the same bytes once.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "analysis/FrameAudits.h"
#include "analysis/FrozenPicture.h"
#include "analysis/PictureHash.h"
#include "rtp/VideoFrameH26x.h"

namespace {

constexpr int kFramesPerSecond = 25;
constexpr size_t kKeyBytes = 30000;
constexpr size_t kPredictedBytes = 4000;
constexpr uint32_t kTicksPerFrame = 90000 / kFramesPerSecond;

std::vector<uint8_t> Unit(std::initializer_list<std::vector<uint8_t>> nals, size_t sliceBytes, uint8_t sliceHeader) {
    std::vector<uint8_t> unit;
    for (const auto& nal : nals) {
        unit.insert(unit.end(), {0, 0, 0, 1});
        unit.insert(unit.end(), nal.begin(), nal.end());
    }
    unit.insert(unit.end(), {0, 0, 0, 1, sliceHeader, 0x88, 0x84, 0x21});
    for (size_t i = 0; i < sliceBytes; ++i) unit.push_back(uint8_t(i * 7 + 3) | 0x10);
    return unit;
}

/// One second of access units, the key frame first, as the depacketizer hands them over.
std::vector<std::unique_ptr<VideoFrameH26x>> Second() {
    // 640x480 baseline SPS with VUI timing (25 fps), and its PPS.
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xF6, 0x84, 0x00, 0x00, 0x03,
                                      0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x58, 0xBA, 0x80};
    const std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
    std::vector<std::unique_ptr<VideoFrameH26x>> frames;
    for (int i = 0; i < kFramesPerSecond; ++i) {
        const bool key = i == 0;
        const auto bytes = key ? Unit({sps, pps}, kKeyBytes, 0x65) : Unit({}, kPredictedBytes, 0x41);
        auto frame = std::make_unique<VideoFrameH26x>(bytes.size());
        // Straight into the payload, as the depacketizer leaves it (Annex B with start codes).
        static_cast<MediaFrame&>(*frame).MediaFrame::Append(bytes.data(), bytes.size());
        frame->hasIdr = frame->hasSps = frame->hasPps = key;
        frame->hasNonIdrSlice = !key;
        frame->noNalUnits = false;
        frame->clockRate = 90000;
        frames.push_back(std::move(frame));
    }
    return frames;
}

void BM_AuditsOfOneSecond(benchmark::State& state) {
    auto frames = Second();
    rtp_debug::FrameAudits audits;
    FrozenPicture frozen(10);
    uint32_t timestamp = 0;
    int64_t nanoseconds = 0;
    for (auto _ : state) {
        for (auto& frame : frames) {
            timestamp += kTicksPerFrame;
            nanoseconds += 40'000'000;
            frame->rtpTimestamp = timestamp;
            frame->receiveTime = timespec{time_t(nanoseconds / 1'000'000'000), long(nanoseconds % 1'000'000'000)};
            audits.Add(*frame, false);
            if (frame->IsKeyPicture())
                benchmark::DoNotOptimize(
                    frozen.Add(CodedPictureHash(frame->codec, frame->Bytes()), frame->receiveTime));
        }
    }
    state.counters["ns/frame"] = benchmark::Counter(double(state.iterations()) * kFramesPerSecond,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AuditsOfOneSecond)->Unit(benchmark::kMicrosecond);

void BM_CopyOfOneSecond(benchmark::State& state) {
    auto frames = Second();
    std::vector<uint8_t> copy(kKeyBytes + 1000);
    for (auto _ : state) {
        for (auto& frame : frames) {
            std::memcpy(copy.data(), frame->Data(), frame->Size());
            benchmark::DoNotOptimize(copy.data());
        }
    }
}
BENCHMARK(BM_CopyOfOneSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
