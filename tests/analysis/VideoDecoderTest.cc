#include "analysis/VideoDecoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "rtp/DecodedFrame.h"
#include "rtp/EncodedStream.h"
#include "rtp/MediaFrame.h"

// libx265 keeps some of each encoder's filter buffers after the encoder is closed; the leak
// checker of sanitizer builds is told so, nothing else is hidden from it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using rtp_test::EncodeAccessUnits;
using rtp_test::EncodeJpegImages;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

std::unique_ptr<MediaFrame> CodedFrame(const std::vector<uint8_t>& bytes) {
    auto frame = std::make_unique<MediaFrame>(0);
    if (!bytes.empty()) frame->Append(bytes.data(), bytes.size());
    return frame;
}

// Noise with a start code in front, so that the parser finds "NAL units" in it.
std::vector<std::vector<uint8_t>> Garbage(int rounds) {
    std::vector<std::vector<uint8_t>> units;
    uint32_t state = 12345;
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> garbage(3000);
        for (auto& byte : garbage) {
            state = state * 1103515245u + 12345u;
            byte = uint8_t(state >> 24);
        }
        garbage[0] = garbage[1] = garbage[2] = 0;
        garbage[3] = 1;
        units.push_back(std::move(garbage));
    }
    return units;
}

struct Decoded {
    std::vector<std::unique_ptr<DecodedFrame>> pictures;
    int rejected = 0;
};

class VideoDecoderTest : public testing::TestWithParam<H26xCodec> {
protected:
    void SetUp() override { ASSERT_TRUE(decoder.Ready()) << "libavcodec has no decoder for " << Name(GetParam()); }

    std::vector<std::vector<uint8_t>> Stream(int count) {
        auto units = EncodeAccessUnits(GetParam(), count, kWidth, kHeight);
        if (units.empty()) ADD_FAILURE() << "no encoder for " << Name(GetParam()) << " in libavcodec";
        return units;
    }

    // Decodes every unit in order.
    Decoded DecodeAll(const std::vector<std::vector<uint8_t>>& units) {
        Decoded run;
        for (const auto& unit : units) {
            DecodeResult result = decoder.Decode(*CodedFrame(unit));
            run.rejected += result.rejected;
            if (result.picture) run.pictures.push_back(std::move(result.picture));
        }
        return run;
    }

    VideoDecoder decoder{GetParam()};
};

TEST_P(VideoDecoderTest, RealAccessUnitsGivePictures) {
    const auto units = Stream(12);
    ASSERT_EQ(units.size(), 12u);
    const Decoded run = DecodeAll(units);
    EXPECT_EQ(run.rejected, 0);

    // Frame threads hold back the first few pictures; the rest come one per access unit.
    ASSERT_GE(run.pictures.size(), 6u);
    const DecodedFrame& picture = *run.pictures.back();
    EXPECT_EQ(picture.kind, FrameKind::Decoded);
    ASSERT_NE(picture.Picture(), nullptr);
    EXPECT_EQ(picture.Picture()->width, kWidth);
    EXPECT_EQ(picture.Picture()->height, kHeight);
    EXPECT_EQ(picture.Size(), size_t(picture.Picture()->linesize[0]) * kHeight);
}

TEST_P(VideoDecoderTest, DecodedFrameCarriesTheCodedFramesTimes) {
    const auto units = Stream(12);
    std::unique_ptr<DecodedFrame> picture;
    for (size_t i = 0; i < units.size() && !picture; ++i) {
        auto coded = CodedFrame(units[i]);
        coded->captureTime = {time_t(100 + i), 5};
        coded->receiveTime = {time_t(200 + i), 6};
        picture = decoder.Decode(*coded).picture;
        if (picture) {
            EXPECT_EQ(picture->captureTime.tv_sec, time_t(100 + i));
            EXPECT_EQ(picture->receiveTime.tv_sec, time_t(200 + i));
        }
    }
    EXPECT_NE(picture, nullptr);
}

TEST_P(VideoDecoderTest, GarbageGivesNoPictureAndTheStreamStillDecodesAfterIt) {
    const Decoded garbage = DecodeAll(Garbage(8));
    EXPECT_TRUE(garbage.pictures.empty());
    const Decoded after = DecodeAll(Stream(12));
    EXPECT_FALSE(after.pictures.empty());
}

TEST_P(VideoDecoderTest, DamagedSliceIsRejectedWithoutAWordFromLibavcodec) {
    auto units = Stream(12);
    ASSERT_EQ(units.size(), 12u);
    // Noise over a predicted picture from early in its slice header on. (Noise over slice
    // data alone is concealed without a word by the H.265 decoder.)
    uint32_t state = 99;
    for (size_t i = 8; i < units[4].size(); ++i) {
        state = state * 1103515245u + 12345u;
        units[4][i] = uint8_t(state >> 24);
    }
    testing::internal::CaptureStderr();
    const Decoded run = DecodeAll(units);
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_GT(run.rejected, 0);
    EXPECT_EQ(written, "") << "libavcodec wrote on its own";
}

TEST_P(VideoDecoderTest, EmptyFrameGivesAnEmptyPicture) {
    DecodeResult result = decoder.Decode(*CodedFrame({}));
    ASSERT_NE(result.picture, nullptr);
    EXPECT_FALSE(result.rejected);
    EXPECT_EQ(result.picture->Size(), 0u);
    EXPECT_EQ(result.picture->Picture()->buf[0], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoDecoderTest, testing::Values(H26xCodec::H264, H26xCodec::H265),
                         [](const auto& info) { return std::string(Name(info.param)); });

// A damaged or cut JPEG image is a decode error as a damaged access unit is; whole ones decode.
TEST(JpegDecoderTest, WholeImagesDecodeAndDamagedOnesAreRejected) {
    VideoDecoder decoder(DecoderCodec::Jpeg);
    ASSERT_TRUE(decoder.Ready());
    const auto images = EncodeJpegImages(3);
    ASSERT_EQ(images.size(), 3u);
    for (const auto& image : images) {
        DecodeResult result = decoder.Decode(*CodedFrame(image));
        EXPECT_FALSE(result.rejected);
        ASSERT_NE(result.picture, nullptr);
        EXPECT_EQ(result.picture->Picture()->width, kWidth);
    }
    std::vector<uint8_t> cut(images[0].begin(), images[0].begin() + long(images[0].size() / 2));
    std::vector<uint8_t> noisy = images[1];
    uint32_t state = 7;
    for (size_t i = noisy.size() / 2; i + 2 < noisy.size(); ++i) {
        state = state * 1103515245u + 12345u;
        noisy[i] = uint8_t(state >> 24);
    }
    for (const auto* damaged : {&cut, &noisy}) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(decoder.Decode(*CodedFrame(*damaged)).rejected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_FALSE(decoder.Decode(*CodedFrame(images[2])).rejected) << "one bad image spoils the next";
}

TEST(VideoDecoderLogTest, LibavcodecNeverWritesOnItsOwnOnceADecoderExists) {
    VideoDecoder decoder(H26xCodec::H265);
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "should not be seen\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
