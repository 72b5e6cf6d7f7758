#include "analysis/H26xDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "rtp/DecodedFrame.h"
#include "rtp/MediaFrame.h"

namespace {
constexpr int kDecoderThreads = 4;
// The largest picture of H.264 level 6.2 (139264 macroblocks). Without a cap a camera's SPS
// may announce about 16000 x 16000 and have every reference picture take 384 MB.
constexpr int64_t kMaxPicturePixels = 139264 * 256;
}

void H26xDecoder::ContextDeleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}

void H26xDecoder::PacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

H26xDecoder::H26xDecoder() {
    codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return;
    packet.reset(av_packet_alloc());
    if (!packet) return;
    std::unique_ptr<AVCodecContext, ContextDeleter> opened(avcodec_alloc_context3(codec));
    if (!opened) return;
    // Access units arrive whole but a picture may span several slices in one of them.
    opened->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    opened->thread_count = kDecoderThreads;
    opened->max_pixels = kMaxPicturePixels;
    // A context that failed to open would reject every packet; keep none so that Decode
    // stays away from libavcodec altogether.
    if (avcodec_open2(opened.get(), codec, nullptr) < 0) return;
    context = std::move(opened);
}

H26xDecoder::~H26xDecoder() = default;

std::unique_ptr<DecodedFrame> H26xDecoder::Decode(const MediaFrame& frame) {
    if (!context || !packet) return nullptr;
    auto decoded = std::make_unique<DecodedFrame>(frame);
    AVFrame* picture = decoded->Picture();
    if (picture == nullptr) return nullptr;
    const size_t size = frame.Size();
    // An empty packet would put libavcodec into draining mode for good.
    if (size == 0) return decoded;
    if (size > size_t(INT32_MAX) || frame.Data() == nullptr) return nullptr;

    packet->data = const_cast<uint8_t*>(frame.Data());
    packet->size = int(size);
    int sent = avcodec_send_packet(context.get(), packet.get());
    bool havePicture = false;
    if (sent == AVERROR(EAGAIN)) {
        // The output side is full: take one picture out, then the packet fits.
        havePicture = avcodec_receive_frame(context.get(), picture) == 0;
        sent = avcodec_send_packet(context.get(), packet.get());
    }
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0 && !havePicture) return nullptr;

    if (!havePicture) {
        // EAGAIN: no picture yet (frame threads still filling up); anything else: rejected.
        if (avcodec_receive_frame(context.get(), picture) != 0) return nullptr;
    }
    return decoded;
}
