// Picture sizes read from the parameter sets and JPEG headers that encoders really write: the
// truth is the size the encoder was asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "rtp/EncodedStream.h"
#include "rtp/JpegPictureSize.h"
#include "rtp/SpsPictureSize.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct EncoderSetting {
    const char* encoder;
    AVPixelFormat format;
    const char* profile;  // null: the encoder's choice
};

/// One key frame (Annex B, or a JPEG file) from libavcodec at the given size.
Bytes EncodeOne(const EncoderSetting& setting, int width, int height) {
    Bytes out;
    av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are noise here
    const AVCodec* codec = avcodec_find_encoder_by_name(setting.encoder);
    if (codec == nullptr) return out;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->pix_fmt = setting.format;
    context->time_base = AVRational{1, 25};
    context->thread_count = 1;
    if (setting.profile != nullptr) av_opt_set(context->priv_data, "profile", setting.profile, 0);
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "x265-params", "log-level=none:frame-threads=1", 0);
    AVFrame* picture = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    picture->format = setting.format;
    picture->width = width;
    picture->height = height;
    if (avcodec_open2(context, codec, nullptr) == 0 && av_frame_get_buffer(picture, 0) == 0) {
        const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(setting.format);
        for (int plane = 0; plane < 3 && picture->data[plane] != nullptr; ++plane) {
            const int rows = plane == 0 ? height : -((-height) >> layout->log2_chroma_h);
            for (int y = 0; y < rows; ++y) {
                for (int x = 0; x < picture->linesize[plane]; ++x)
                    picture->data[plane][y * picture->linesize[plane] + x] = uint8_t(x + y);
            }
        }
        picture->pts = 0;
        for (AVFrame* send : {picture, static_cast<AVFrame*>(nullptr)}) {
            if (avcodec_send_frame(context, send) < 0) break;
            while (out.empty() && avcodec_receive_packet(context, packet) == 0) {
                out.assign(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&context);
    return out;
}

TEST(SpsPictureSizeTest, SizesTheEncodersWereAskedFor) {
    struct Case {
        EncoderSetting setting;
        H26xCodec codec;
        int width;
        int height;
    };
    const Case cases[] = {
        {{"libx264", AV_PIX_FMT_YUV420P, nullptr}, H26xCodec::H264, 64, 48},
        {{"libx264", AV_PIX_FMT_YUV420P, nullptr}, H26xCodec::H264, 200, 122},    // cropped right and bottom
        {{"libx264", AV_PIX_FMT_YUV420P, nullptr}, H26xCodec::H264, 1920, 1080},  // the common crop of 8 lines
        {{"libx264", AV_PIX_FMT_YUV420P, "high"}, H26xCodec::H264, 352, 288},
        {{"libx264", AV_PIX_FMT_YUV422P, "high422"}, H26xCodec::H264, 100, 90},  // chroma format 2
        {{"libx264", AV_PIX_FMT_YUV444P, "high444"}, H26xCodec::H264, 72, 41},   // chroma format 3
        {{"libx265", AV_PIX_FMT_YUV420P, nullptr}, H26xCodec::H265, 64, 48},
        {{"libx265", AV_PIX_FMT_YUV420P, nullptr}, H26xCodec::H265, 202, 118},
        {{"libx265", AV_PIX_FMT_YUV420P, nullptr}, H26xCodec::H265, 1920, 1080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting.encoder) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const Bytes unit = EncodeOne(c.setting, c.width, c.height);
        if (unit.empty()) {
            ADD_FAILURE() << "encoder missing or refused the setting";
            continue;
        }
        const auto size = AccessUnitPictureSize(c.codec, unit);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(*size, (PictureSize{uint32_t(c.width), uint32_t(c.height)}));
        // The same SPS alone, as SpsPictureSize sees it.
        for (const Bytes& nal : rtp_test::SplitNalUnits(unit)) {
            if (auto alone = SpsPictureSize(c.codec, nal)) {
                EXPECT_EQ(*alone, *size);
            }
        }
    }
}

TEST(SpsPictureSizeTest, TestCameraParameterSets) {
    // From tests/data: the SDP's sprop-parameter-sets (640x480) and the recorded 160x120 stream,
    // whose SPS carries emulation prevention bytes (00 00 03).
    const Bytes sdpSps = {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xf6, 0xc0, 0x5a, 0x83, 0x03, 0x03, 0x52,
                          0x80, 0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x19, 0x47, 0x8b, 0x17, 0x50};
    const Bytes recordedSps = {0x67, 0x42, 0xd0, 0x0b, 0xda, 0x0a, 0x11, 0xf9, 0x70, 0x16, 0xa0, 0xc0, 0xc0, 0xd4,
                               0xa0, 0x00, 0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x03, 0x02, 0x91, 0xe2, 0x44, 0xd4};
    EXPECT_EQ(SpsPictureSize(H26xCodec::H264, sdpSps), (PictureSize{640, 480}));
    EXPECT_EQ(SpsPictureSize(H26xCodec::H264, recordedSps), (PictureSize{160, 120}));
}

TEST(SpsPictureSizeTest, DamagedOrForeignUnitsGiveNothing) {
    const Bytes unit = EncodeOne({"libx264", AV_PIX_FMT_YUV420P, nullptr}, 200, 122);
    ASSERT_FALSE(unit.empty());
    Bytes sps;
    for (const Bytes& nal : rtp_test::SplitNalUnits(unit)) {
        if ((nal[0] & 0x1F) == 7) sps = nal;
    }
    ASSERT_FALSE(sps.empty());
    // Every cut short of the cropping window is refused, never read past its end.
    for (size_t length = 0; length + 2 < sps.size(); ++length) {
        const auto size = SpsPictureSize(H26xCodec::H264, std::span(sps).first(length));
        if (size) {
            EXPECT_EQ(*size, (PictureSize{200, 122})) << length;
        }
    }
    EXPECT_FALSE(SpsPictureSize(H26xCodec::H264, std::span(sps).first(4)));
    const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
    EXPECT_FALSE(SpsPictureSize(H26xCodec::H264, pps));
    EXPECT_FALSE(SpsPictureSize(H26xCodec::H265, sps));  // type 7 read as H.265 is no SPS
    // A run of zeros where Exp-Golomb codes should be: bounded, and nothing.
    Bytes zeros(64, 0);
    zeros[0] = 0x67;
    EXPECT_FALSE(SpsPictureSize(H26xCodec::H264, zeros));
    const Bytes noSps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 1, 0x65, 0x88};
    EXPECT_FALSE(AccessUnitPictureSize(H26xCodec::H264, noSps));
    EXPECT_FALSE(AccessUnitPictureSize(H26xCodec::H264, {}));
    // The SPS unit ends at the next start code, even when a field would run on into it.
    Bytes cut(sps.begin(), sps.begin() + 6);
    Bytes stream = {0, 0, 0, 1};
    stream.insert(stream.end(), cut.begin(), cut.end());
    stream.insert(stream.end(), {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0xff, 0xff, 0xff, 0xff});
    EXPECT_FALSE(AccessUnitPictureSize(H26xCodec::H264, stream));
    // A scaling-list delta far outside -128..127 (found by the fuzzer): refused, no overflow.
    const Bytes hugeDelta = {
        0x91, 0x3b, 0x00, 0x00, 0x01, 0x67, 0x80, 0x00, 0xbf, 0xbf, 0x01, 0x00, 0x00, 0x03, 0x60, 0x00, 0x00,
        0xe4, 0x00, 0x04, 0x95, 0xa3, 0x01, 0x00, 0x40, 0x60, 0x00, 0x00, 0x03, 0x00, 0x03, 0xff, 0xff, 0xfe,
        0x00, 0x00, 0x80, 0x34, 0x00, 0x00, 0x03, 0x00, 0x00, 0x1d, 0x86, 0x00, 0x00, 0x03, 0x12, 0x00,
    };
    EXPECT_FALSE(AccessUnitPictureSize(H26xCodec::H264, hugeDelta));
}

TEST(JpegPictureSizeTest, FileHeaderAndRtpHeader) {
    const Bytes file = EncodeOne({"mjpeg", AV_PIX_FMT_YUVJ420P, nullptr}, 320, 236);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(JpegPictureSize(file), (PictureSize{320, 236}));
    // RFC 2435 header of a first fragment: 640x480 in blocks of 8.
    const Bytes first = {0x00, 0x00, 0x00, 0x00, 0x01, 0xff, 80, 60, 0xaa};
    EXPECT_EQ(JpegPictureSize(first), (PictureSize{640, 480}));
    const Bytes later = {0x00, 0x00, 0x05, 0x78, 0x01, 0xff, 80, 60};
    EXPECT_FALSE(JpegPictureSize(later));
    const Bytes wide = {0x00, 0x00, 0x00, 0x00, 0x01, 0xff, 0, 60};
    EXPECT_FALSE(JpegPictureSize(wide));
    EXPECT_FALSE(JpegPictureSize(std::span(file).first(12)));
    EXPECT_FALSE(JpegPictureSize(Bytes{0xff, 0xd8}));
}

}  // namespace
