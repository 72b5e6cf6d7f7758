#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "analysis/MediaDecoder.h"
#include "rtp/VideoFrameH26x.h"

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVPacket;

/// What a decoder decodes.
enum class DecoderCodec : uint8_t { H264, H265, Jpeg };

/// The decoder for an access unit's codec.
DecoderCodec ToDecoderCodec(H26xCodec codec);

/// H.264, H.265 or JPEG decoding with libavcodec, one thread. Once the first decoder is
/// made, libavcodec prints nothing for the whole process: what it would report as an error
/// about a decoder's data makes that decoder's next Decode say `rejected`, and the job tells
/// the user in its own words.
class VideoDecoder : public MediaDecoder {
public:
    explicit VideoDecoder(DecoderCodec codec = DecoderCodec::H264);
    explicit VideoDecoder(H26xCodec codec) : VideoDecoder(ToDecoderCodec(codec)) {}
    ~VideoDecoder() override;
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    /// No picture while libavcodec's threads fill up, for data it rejects, and always when no
    /// decoder could be set up. An empty frame gives an empty picture.
    DecodeResult Decode(const MediaFrame& frame) override;

    /// False when libavcodec has no usable decoder for the codec: nothing is ever decoded then.
    bool Ready() const { return context != nullptr; }
    DecoderCodec Codec() const { return codec; }

private:
    struct ContextDeleter {
        void operator()(AVCodecContext* context) const;
    };
    struct PacketDeleter {
        void operator()(AVPacket* packet) const;
    };
    struct BufferDeleter {
        void operator()(AVBufferRef* buffer) const;
    };

    // The access unit as libavcodec wants it, padded and reference-counted; false when no
    // buffer could be had.
    bool FillPacket(const MediaFrame& frame);

    DecoderCodec codec;
    // Written by libavcodec's threads through the log callback; outlives the context.
    std::atomic<uint64_t> loggedErrors{0};
    std::unique_ptr<AVCodecContext, ContextDeleter> context;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    // Given an unpadded access unit, libavcodec would allocate a padded copy of its own for
    // each one. This buffer is filled again for the next unit once libavcodec let it go.
    std::unique_ptr<AVBufferRef, BufferDeleter> unitBuffer;
};
