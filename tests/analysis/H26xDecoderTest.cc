#include "analysis/H26xDecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "rtp/DecodedFrame.h"
#include "rtp/MediaFrame.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Access units of a short stream made by libavcodec's own H.264 encoder (libx264 on Debian):
// SPS, PPS and IDR in the first, P slices after it. Empty when there is no usable encoder.
std::vector<std::vector<uint8_t>> EncodeAccessUnits(int count) {
    std::vector<std::vector<uint8_t>> units;
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (encoder == nullptr) return units;
    AVCodecContext* context = avcodec_alloc_context3(encoder);
    context->width = kWidth;
    context->height = kHeight;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 25};
    context->framerate = AVRational{25, 1};
    context->gop_size = count;
    context->max_b_frames = 0;
    context->thread_count = 1;
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    AVFrame* picture = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = kWidth;
    picture->height = kHeight;
    if (avcodec_open2(context, encoder, nullptr) == 0 && av_frame_get_buffer(picture, 0) == 0) {
        for (int i = 0; i <= count; ++i) {
            if (i < count) {
                av_frame_make_writable(picture);
                for (int plane = 0; plane < 3; ++plane) {
                    const int rows = plane == 0 ? kHeight : kHeight / 2;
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

std::unique_ptr<MediaFrame> CodedFrame(const std::vector<uint8_t>& bytes) {
    auto frame = std::make_unique<MediaFrame>(0);
    if (!bytes.empty()) frame->Append(bytes.data(), bytes.size());
    return frame;
}

class H26xDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        logLevel = av_log_get_level();
        // The garbage below makes libavcodec complain at length; the program keeps its level.
        av_log_set_level(AV_LOG_QUIET);
        ASSERT_TRUE(decoder.Ready()) << "libavcodec has no H.264 decoder";
    }
    void TearDown() override { av_log_set_level(logLevel); }

    // Decodes every unit in order; the pictures that came out.
    std::vector<std::unique_ptr<DecodedFrame>> DecodeAll(const std::vector<std::vector<uint8_t>>& units) {
        std::vector<std::unique_ptr<DecodedFrame>> pictures;
        for (const auto& unit : units) {
            if (auto picture = decoder.Decode(*CodedFrame(unit))) pictures.push_back(std::move(picture));
        }
        return pictures;
    }

    int logLevel = 0;
    H26xDecoder decoder;
};

TEST_F(H26xDecoderTest, RealAccessUnitsGivePictures) {
    const auto units = EncodeAccessUnits(12);
    if (units.empty()) GTEST_SKIP() << "no H.264 encoder in libavcodec";
    ASSERT_EQ(units.size(), 12u);
    const auto pictures = DecodeAll(units);

    // Frame threads hold back the first few pictures; the rest come one per access unit.
    ASSERT_GE(pictures.size(), 6u);
    const DecodedFrame& picture = *pictures.back();
    EXPECT_EQ(picture.kind, FrameKind::Decoded);
    ASSERT_NE(picture.Picture(), nullptr);
    EXPECT_EQ(picture.Picture()->width, kWidth);
    EXPECT_EQ(picture.Picture()->height, kHeight);
    EXPECT_EQ(picture.Size(), size_t(picture.Picture()->linesize[0]) * kHeight);
}

TEST_F(H26xDecoderTest, DecodedFrameCarriesTheCodedFramesTimes) {
    const auto units = EncodeAccessUnits(12);
    if (units.empty()) GTEST_SKIP() << "no H.264 encoder in libavcodec";
    std::unique_ptr<DecodedFrame> picture;
    for (size_t i = 0; i < units.size() && !picture; ++i) {
        auto coded = CodedFrame(units[i]);
        coded->captureTime = {time_t(100 + i), 5};
        coded->receiveTime = {time_t(200 + i), 6};
        picture = decoder.Decode(*coded);
        if (picture) {
            EXPECT_EQ(picture->captureTime.tv_sec, time_t(100 + i));
            EXPECT_EQ(picture->receiveTime.tv_sec, time_t(200 + i));
        }
    }
    EXPECT_NE(picture, nullptr);
}

TEST_F(H26xDecoderTest, GarbageGivesNoPictureAndTheStreamStillDecodesAfterIt) {
    std::vector<uint8_t> garbage(3000);
    uint32_t state = 12345;
    for (int round = 0; round < 8; ++round) {
        for (auto& byte : garbage) {
            state = state * 1103515245u + 12345u;
            byte = uint8_t(state >> 24);
        }
        // A start code now and then so that the parser finds "NAL units" in the noise.
        garbage[0] = garbage[1] = garbage[2] = 0;
        garbage[3] = 1;
        EXPECT_EQ(decoder.Decode(*CodedFrame(garbage)), nullptr) << "round " << round;
    }
    const auto units = EncodeAccessUnits(12);
    if (units.empty()) GTEST_SKIP() << "no H.264 encoder in libavcodec";
    EXPECT_FALSE(DecodeAll(units).empty());
}

TEST_F(H26xDecoderTest, EmptyFrameGivesAnEmptyPicture) {
    auto picture = decoder.Decode(*CodedFrame({}));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->Size(), 0u);
    EXPECT_EQ(picture->Picture()->buf[0], nullptr);
}

}  // namespace
