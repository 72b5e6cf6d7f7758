// The floor of -M: libavcodec alone decoding a recorded stream of the test camera (640x480
// H.264, 25 fps, about 1 Mbit/s, as bench/streams plays it). The counter ms_per_video_s is the
// process CPU per second of video, comparable with bench/streams' figures for -M.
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
    for (auto _ : state) {
        // A fresh decoder per pass: the recording starts with a key frame, as a stream does.
        std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(codec));
        context->thread_count = int(state.range(0));
        avcodec_open2(context.get(), codec, nullptr);
        auto drain = [&] {
            while (avcodec_receive_frame(context.get(), picture.get()) == 0) ++pictures;
        };
        for (const Packet& unit : units) {
            avcodec_send_packet(context.get(), unit.get());
            drain();
        }
        avcodec_send_packet(context.get(), nullptr);
        drain();
    }
    state.counters["pictures"] = double(pictures) / double(state.iterations());
    // Process CPU per picture, scaled to one second of video.
    state.counters["ms_per_video_s"] = benchmark::Counter(double(pictures) / kFramesPerSecond / 1000,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// One thread is the cheapest decode in CPU; four is what -M's decoder uses.
BENCHMARK(BM_DecodeRecording)->Arg(1)->Arg(4)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
