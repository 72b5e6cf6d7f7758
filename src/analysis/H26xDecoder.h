#pragma once

#include <memory>

#include "analysis/MediaDecoder.h"

struct AVCodec;
struct AVCodecContext;
struct AVPacket;

/// H.264 decoding with libavcodec, four worker threads. Used for every H.26x stream, also
/// one described as H.265 (whose frames then simply give no picture).
class H26xDecoder : public MediaDecoder {
public:
    H26xDecoder();
    ~H26xDecoder() override;
    H26xDecoder(const H26xDecoder&) = delete;
    H26xDecoder& operator=(const H26xDecoder&) = delete;

    /// Null while libavcodec's threads fill up, for data it rejects, and always when no
    /// decoder could be set up. An empty frame gives an empty picture.
    std::unique_ptr<DecodedFrame> Decode(const MediaFrame& frame) override;

    /// False when libavcodec has no usable H.264 decoder: nothing is ever decoded then.
    bool Ready() const { return context != nullptr; }

private:
    struct ContextDeleter {
        void operator()(AVCodecContext* context) const;
    };
    struct PacketDeleter {
        void operator()(AVPacket* packet) const;
    };

    const AVCodec* codec = nullptr;
    std::unique_ptr<AVCodecContext, ContextDeleter> context;
    // Hands each access unit over without owning it; libavcodec copies what it keeps.
    std::unique_ptr<AVPacket, PacketDeleter> packet;
};
