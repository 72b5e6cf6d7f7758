// The floor of -M: libavcodec alone decoding a recorded stream of the test camera (640x480
// H.264, 25 fps, about 1 Mbit/s, as bench/streams plays it). The counter ms_per_video_s is the
// process CPU per second of video of one stream (shown with an "s" suffix, as Google Benchmark
// prints inverted rates), comparable with bench/streams' figures for -M.
//
// Recorded from tools/testcam with:
//   tools/testcam --port 8554 &
//   ffmpeg -rtsp_transport tcp -i 'rtsp://root:kelp@127.0.0.1:8554/tarn-media/media.amp?audio=0&videocodec=h264'
//          -c copy -frames:v 50 -f h264 bench/data/testcam-h264-640x480.h264

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

constexpr double kFramesPerSecond = 25;
constexpr const char* kRecording = VIDSONDE_SOURCE_DIR "/bench/data/testcam-h264-640x480.h264";

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

/// The recording cut into access units by libavcodec's own H.264 parser, once.
std::vector<Packet> AccessUnits() {
    std::ifstream file(kRecording, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const size_t size = bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE;

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(codec));
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    std::vector<Packet> units;
    size_t at = 0;
    while (parser != nullptr) {
        uint8_t* out = nullptr;
        int outSize = 0;
        const bool flushing = at >= size;
        int used = av_parser_parse2(parser, context.get(), &out, &outSize, flushing ? nullptr : bytes.data() + at,
                                    flushing ? 0 : int(size - at), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        at += size_t(used);
        if (outSize > 0) {
            Packet packet(av_packet_alloc());
            av_new_packet(packet.get(), outSize);
            std::copy(out, out + outSize, packet->data);
            units.push_back(std::move(packet));
        }
        if (flushing && outSize == 0) break;
    }
    av_parser_close(parser);
    return units;
}

void BM_DecodeRecording(benchmark::State& state) {
    static const std::vector<Packet> units = AccessUnits();
    if (units.empty()) {
        state.SkipWithError("no recording");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    std::unique_ptr<AVFrame, FrameFree> picture(av_frame_alloc());
    int64_t pictures = 0;
    const auto streams = size_t(state.range(1));
    for (auto _ : state) {
        // Fresh decoders per pass: the recording starts with a key frame, as a stream does.
        std::vector<std::unique_ptr<AVCodecContext, ContextFree>> contexts;
        for (size_t s = 0; s < streams; ++s) {
            contexts.emplace_back(avcodec_alloc_context3(codec));
            contexts.back()->thread_count = int(state.range(0));
            avcodec_open2(contexts.back().get(), codec, nullptr);
        }
        auto drain = [&](AVCodecContext* context) {
            while (avcodec_receive_frame(context, picture.get()) == 0) ++pictures;
        };
        // Several streams take turns picture by picture, as the jobs of one vidsonde do.
        for (const Packet& unit : units) {
            for (auto& context : contexts) {
                avcodec_send_packet(context.get(), unit.get());
                drain(context.get());
            }
        }
        for (auto& context : contexts) {
            avcodec_send_packet(context.get(), nullptr);
            drain(context.get());
        }
    }
    state.counters["pictures"] = double(pictures) / double(state.iterations()) / double(streams);
    // Process CPU per picture, scaled to one second of video.
    state.counters["ms_per_video_s"] = benchmark::Counter(double(pictures) / kFramesPerSecond / 1000,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Arguments: decoder threads, streams decoded in turn. One thread is the cheapest decode in
// CPU; ten streams in turn keep each decoder's pictures as cold as bench/streams' N=10 does.
BENCHMARK(BM_DecodeRecording)
    ->Args({1, 1})
    ->Args({1, 10})
    ->Args({4, 1})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
