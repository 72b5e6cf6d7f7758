#include "analysis/VideoDecoder.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "rtp/DecodedFrame.h"
#include "rtp/MediaFrame.h"

namespace {
// One thread: a job decodes one camera's pictures, and many jobs decode at once. Frame threads
// cost more CPU per picture (thread hand-offs, context copies, pictures held back) and an
// idle thread set per job.
constexpr int kDecoderThreads = 1;
// The largest picture of H.264 level 6.2 (139264 macroblocks), about 8K; H.265 level 6.2
// allows no more. Without a cap a camera's SPS may announce about 16000 x 16000 and have
// every reference picture take 384 MB.
constexpr int64_t kMaxPicturePixels = 139264 * 256;

// libavcodec writes to standard error, also from its worker threads; its lines would tear
// through the frame lines. Nothing is printed; an error of one of our decoders is counted on
// it instead, since most broken data is only ever reported there, not in a return code.
void CountLibavErrors(void* object, int level, const char*, va_list) {
    if (object == nullptr || level > AV_LOG_ERROR) return;
    // Every object that logs starts with its class; the worker threads' codec contexts are
    // copies of ours, opaque included.
    if (*static_cast<const AVClass* const*>(object) != avcodec_get_class()) return;
    void* owner = static_cast<const AVCodecContext*>(object)->opaque;
    if (owner != nullptr) static_cast<std::atomic<uint64_t>*>(owner)->fetch_add(1, std::memory_order_relaxed);
}

void RouteLibavLogOnce() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(CountLibavErrors); });
}

AVCodecID CodecId(DecoderCodec codec) {
    switch (codec) {
    case DecoderCodec::H264: return AV_CODEC_ID_H264;
    case DecoderCodec::H265: return AV_CODEC_ID_HEVC;
    case DecoderCodec::Jpeg: return AV_CODEC_ID_MJPEG;
    }
    return AV_CODEC_ID_NONE;
}

bool Damaged(const AVFrame& picture) {
    return picture.decode_error_flags != 0 || (picture.flags & AV_FRAME_FLAG_CORRUPT) != 0;
}

}  // namespace

void VideoDecoder::ContextDeleter::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }

void VideoDecoder::PacketDeleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }

void VideoDecoder::BufferDeleter::operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }

DecoderCodec ToDecoderCodec(H26xCodec codec) {
    return codec == H26xCodec::H265 ? DecoderCodec::H265 : DecoderCodec::H264;
}

VideoDecoder::VideoDecoder(DecoderCodec codec) : codec(codec) {
    RouteLibavLogOnce();
    const AVCodec* decoder = avcodec_find_decoder(CodecId(codec));
    if (decoder == nullptr) return;
    packet.reset(av_packet_alloc());
    if (!packet) return;
    std::unique_ptr<AVCodecContext, ContextDeleter> opened(avcodec_alloc_context3(decoder));
    if (!opened) return;
    // Access units arrive whole but a picture may span several slices in one of them.
    if (codec != DecoderCodec::Jpeg) opened->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    opened->thread_count = kDecoderThreads;
    opened->max_pixels = kMaxPicturePixels;
    opened->opaque = &loggedErrors;
    // A context that failed to open would reject every packet; keep none so that Decode
    // stays away from libavcodec altogether.
    if (avcodec_open2(opened.get(), decoder, nullptr) < 0) return;
    context = std::move(opened);
}

VideoDecoder::~VideoDecoder() = default;

DecodeResult VideoDecoder::Decode(const MediaFrame& frame) {
    DecodeResult result;
    if (!context || !packet) return result;
    auto decoded = std::make_unique<DecodedFrame>(frame);
    AVFrame* picture = decoded->Picture();
    if (picture == nullptr) return result;
    const size_t size = frame.Size();
    // An empty packet would put libavcodec into draining mode for good.
    if (size == 0) {
        result.picture = std::move(decoded);
        return result;
    }
    if (size > size_t(INT32_MAX) || frame.Data() == nullptr) return result;

    if (!FillPacket(frame)) return result;
    int sent = avcodec_send_packet(context.get(), packet.get());
    bool havePicture = false;
    if (sent == AVERROR(EAGAIN)) {
        // The output side is full: take one picture out, then the packet fits.
        havePicture = avcodec_receive_frame(context.get(), picture) == 0;
        sent = avcodec_send_packet(context.get(), packet.get());
    }
    av_packet_unref(packet.get());
    result.rejected = sent < 0;
    // Errors that worker threads log for earlier frames are counted with this one.
    const uint64_t logged = loggedErrors.exchange(0, std::memory_order_relaxed);
    result.rejected = result.rejected || logged != 0;

    if (!havePicture) {
        // EAGAIN: no picture yet (frame threads still filling up); anything else: rejected.
        const int received = avcodec_receive_frame(context.get(), picture);
        if (received != 0) {
            result.rejected = result.rejected || (received != AVERROR(EAGAIN) && received != AVERROR_EOF);
            return result;
        }
    }
    result.rejected = result.rejected || Damaged(*picture);
    result.picture = std::move(decoded);
    return result;
}

bool VideoDecoder::FillPacket(const MediaFrame& frame) {
    const size_t size = frame.Size();
    const size_t needed = size + AV_INPUT_BUFFER_PADDING_SIZE;
    // Still referenced means libavcodec holds the last unit: it gets a buffer of its own.
    if (!unitBuffer || av_buffer_is_writable(unitBuffer.get()) == 0 || unitBuffer->size < needed) {
        unitBuffer.reset(av_buffer_alloc(std::bit_ceil(needed)));
        if (!unitBuffer) return false;
    }
    std::memcpy(unitBuffer->data, frame.Data(), size);
    // Bitstream readers may read past the end, into the padding, which must be zero.
    std::memset(unitBuffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet->buf = av_buffer_ref(unitBuffer.get());
    if (packet->buf == nullptr) return false;
    packet->data = unitBuffer->data;
    packet->size = int(size);
    return true;
}
