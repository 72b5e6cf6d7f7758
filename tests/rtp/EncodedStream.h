#pragma once

// Real H.264 and H.265 access units for the tests, made by libavcodec's encoders (libx264,
// libx265 on Debian) from a moving test pattern, and a splitter into NAL units for tests that
// packetize them. Empty when the encoder is missing, so tests can skip.

#include <cstdint>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "rtp/VideoFrameH26x.h"

namespace rtp_test {

/// `count` access units in Annex B form, the first a key frame with its parameter sets, the
/// rest predicted pictures (no B frames, one slice each).
inline std::vector<std::vector<uint8_t>> EncodeAccessUnits(H26xCodec codec, int count, int width = 64,
                                                           int height = 48) {
    std::vector<std::vector<uint8_t>> units;
    const AVCodec* encoder = avcodec_find_encoder_by_name(codec == H26xCodec::H265 ? "libx265" : "libx264");
    if (encoder == nullptr) return units;
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 25};
    context->framerate = AVRational{25, 1};
    context->gop_size = count;
    context->max_b_frames = 0;
    context->thread_count = 1;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    if (codec == H26xCodec::H265) av_opt_set(context->priv_data, "x265-params", "log-level=none:frame-threads=1", 0);
    AVFrame* picture = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    if (avcodec_open2(context, encoder, nullptr) == 0 && av_frame_get_buffer(picture, 0) == 0) {
        for (int i = 0; i <= count; ++i) {
            if (i < count) {
                av_frame_make_writable(picture);
                for (int plane = 0; plane < 3; ++plane) {
                    const int rows = plane == 0 ? height : height / 2;
                    for (int y = 0; y < rows; ++y) {
                        for (int x = 0; x < picture->linesize[plane]; ++x) {
                            picture->data[plane][y * picture->linesize[plane] + x] = uint8_t(x * 3 + y * 5 + i * 7);
                        }
                    }
                }
                picture->pts = i;
            }
            if (avcodec_send_frame(context, i < count ? picture : nullptr) < 0) break;
            while (avcodec_receive_packet(context, packet) == 0) {
                units.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&context);
    return units;
}

/// `count` JPEG images from libavcodec's MJPEG encoder, each of a moving test pattern (or the same
/// picture each time when `still`). Empty when the encoder is missing.
inline std::vector<std::vector<uint8_t>> EncodeJpegImages(int count, int width = 64, int height = 48,
                                                          bool still = false) {
    std::vector<std::vector<uint8_t>> images;
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (encoder == nullptr) return images;
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->time_base = AVRational{1, 25};
    AVFrame* picture = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    picture->format = AV_PIX_FMT_YUVJ420P;
    picture->width = width;
    picture->height = height;
    if (avcodec_open2(context, encoder, nullptr) == 0 && av_frame_get_buffer(picture, 0) == 0) {
        for (int i = 0; i < count; ++i) {
            av_frame_make_writable(picture);
            const int step = still ? 0 : i;
            for (int plane = 0; plane < 3; ++plane) {
                const int rows = plane == 0 ? height : height / 2;
                for (int y = 0; y < rows; ++y) {
                    for (int x = 0; x < picture->linesize[plane]; ++x)
                        picture->data[plane][y * picture->linesize[plane] + x] = uint8_t(x * 3 + y * 5 + step * 7);
                }
            }
            picture->pts = i;
            if (avcodec_send_frame(context, picture) < 0) break;
            while (avcodec_receive_packet(context, packet) == 0) {
                images.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&context);
    return images;
}

/// The NAL units of an Annex B byte stream, without their start codes.
inline std::vector<std::vector<uint8_t>> SplitNalUnits(std::span<const uint8_t> stream) {
    std::vector<std::vector<uint8_t>> nals;
    std::vector<size_t> starts;  // first byte after each start code
    for (size_t i = 0; i + 2 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        // A 4-byte start code leaves a zero behind the previous unit.
        while (end > starts[k] && stream[end - 1] == 0) --end;
        nals.emplace_back(stream.begin() + starts[k], stream.begin() + end);
    }
    return nals;
}

}  // namespace rtp_test
