#pragma once

// An encoded stream from tests/data cut into access units and decoded by libavcodec, whose
// answers (picture type of each unit, size, profile, level, frame rate) are the truth the
// bitstream readers are checked against.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "rtp/VideoFrameH26x.h"

namespace rtp_test {

struct DecodedFixture {
    /// Access units in decoding order, Annex B, as libavcodec's parser cut them.
    std::vector<std::vector<uint8_t>> units;
    /// The picture type of each unit ('I', 'P', 'B', ...) as decoded; '?' for none.
    std::string pictureTypes;
    int width = 0;
    int height = 0;
    int profile = 0;
    int level = 0;
    AVRational frameRate{0, 1};
};

inline DecodedFixture DecodeFixture(H26xCodec codec, const std::string& relativePath) {
    DecodedFixture fixture;
    std::ifstream in(std::string(VIDSONDE_SOURCE_DIR) + "/" + relativePath, std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stream.empty()) return fixture;
    av_log_set_level(AV_LOG_ERROR);
    const AVCodecID id = codec == H26xCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const AVCodec* decoder = avcodec_find_decoder(id);
    AVCodecParserContext* parser = av_parser_init(id);
    AVCodecContext* context = decoder != nullptr ? avcodec_alloc_context3(decoder) : nullptr;
    if (context == nullptr || parser == nullptr) {
        av_parser_close(parser);
        return fixture;
    }
    context->thread_count = 1;
    // Cut into access units; a call without input flushes the last one.
    const uint8_t* data = stream.data();
    int left = int(stream.size());
    for (bool more = true; more;) {
        more = left > 0;
        uint8_t* out = nullptr;
        int outSize = 0;
        const int used =
            av_parser_parse2(parser, context, &out, &outSize, data, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        data += used;
        left -= used;
        if (outSize > 0) fixture.units.emplace_back(out, out + outSize);
    }
    av_parser_close(parser);
    fixture.pictureTypes.assign(fixture.units.size(), '?');
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (avcodec_open2(context, decoder, nullptr) == 0) {
        // The decoding index travels as the timestamp, so reordered pictures find their unit.
        auto drain = [&] {
            while (avcodec_receive_frame(context, frame) == 0) {
                if (frame->pts >= 0 && size_t(frame->pts) < fixture.units.size())
                    fixture.pictureTypes[size_t(frame->pts)] = av_get_picture_type_char(frame->pict_type);
                av_frame_unref(frame);
            }
        };
        for (size_t i = 0; i < fixture.units.size(); ++i) {
            if (av_new_packet(packet, int(fixture.units[i].size())) != 0) break;
            std::copy(fixture.units[i].begin(), fixture.units[i].end(), packet->data);
            packet->pts = packet->dts = int64_t(i);
            avcodec_send_packet(context, packet);
            av_packet_unref(packet);
            drain();
        }
        avcodec_send_packet(context, nullptr);
        drain();
        fixture.width = context->width;
        fixture.height = context->height;
        fixture.profile = context->profile;
        fixture.level = context->level;
        fixture.frameRate = context->framerate;
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return fixture;
}

}  // namespace rtp_test
