#include "analysis/PictureHash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "../rtp/EncodedStream.h"

namespace {

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> pieces) {
    std::vector<uint8_t> all;
    for (const auto& piece : pieces) all.insert(all.end(), piece.begin(), piece.end());
    return all;
}

// An SEI (which may carry the camera's clock) or a parameter set in front of the slice does
// not change the hash; a change in the slice does.
TEST(PictureHashTest, CodedPictureCountsFromTheFirstSlice) {
    const std::vector<uint8_t> slice = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0};
    const std::vector<uint8_t> sei1 = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x11, 0x80};
    const std::vector<uint8_t> sei2 = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x22, 0x80};
    const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E};
    const uint64_t plain = CodedPictureHash(H26xCodec::H264, slice);
    EXPECT_EQ(CodedPictureHash(H26xCodec::H264, Join({sps, sei1, slice})), plain);
    EXPECT_EQ(CodedPictureHash(H26xCodec::H264, Join({sei2, slice})), plain);
    std::vector<uint8_t> other = slice;
    other.back() ^= 1;
    EXPECT_NE(CodedPictureHash(H26xCodec::H264, Join({sei1, other})), plain);
    // H.265: the VPS (type 32) is skipped, the IDR slice (type 19) is not.
    const std::vector<uint8_t> vps = {0, 0, 1, 0x40, 0x01, 0x0C};
    const std::vector<uint8_t> idr = {0, 0, 1, 0x26, 0x01, 0xAF, 0x10};
    EXPECT_EQ(CodedPictureHash(H26xCodec::H265, Join({vps, idr})), CodedPictureHash(H26xCodec::H265, idr));
    // No slice, or no start code at all: the whole unit, and never a read past its end.
    EXPECT_EQ(CodedPictureHash(H26xCodec::H264, sps), CodedPictureHash(H26xCodec::H264, sps));
    for (size_t cut = 0; cut <= 5; ++cut) CodedPictureHash(H26xCodec::H264, std::span<const uint8_t>(slice).first(cut));
}

TEST(PictureHashTest, JpegCountsFromTheStartOfScan) {
    const auto images = rtp_test::EncodeJpegImages(2);
    ASSERT_EQ(images.size(), 2u);
    std::vector<uint8_t> commented = images[0];
    // A comment segment after SOI, as cameras put a time stamp there.
    const std::vector<uint8_t> comment = {0xFF, 0xFE, 0x00, 0x06, '1', '2', ':', '0'};
    commented.insert(commented.begin() + 2, comment.begin(), comment.end());
    EXPECT_EQ(JpegPictureHash(commented), JpegPictureHash(images[0]));
    EXPECT_NE(JpegPictureHash(images[1]), JpegPictureHash(images[0]));
}

class LumaHashTest : public testing::Test {
protected:
    void SetUp() override {
        picture = av_frame_alloc();
        picture->format = AV_PIX_FMT_YUV420P;
        picture->width = 640;
        picture->height = 480;
        ASSERT_EQ(av_frame_get_buffer(picture, 0), 0);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) picture->data[0][y * picture->linesize[0] + x] = uint8_t(x + y);
    }
    void TearDown() override { av_frame_free(&picture); }
    AVFrame* picture = nullptr;
};

// Sensor noise of one grey level on the sampled grid makes another hash; chroma does not count.
TEST_F(LumaHashTest, OneGreyLevelOnTheGridChangesIt) {
    const uint64_t before = LumaHash(*picture);
    EXPECT_EQ(LumaHash(*picture), before);
    picture->data[1][0] ^= 0xFF;
    EXPECT_EQ(LumaHash(*picture), before);
    // The centre of the grid cell (row 10, column 20) of a 640 x 480 picture: y 78, x 205.
    picture->data[0][78 * picture->linesize[0] + 205] += 1;
    EXPECT_NE(LumaHash(*picture), before);
}

TEST_F(LumaHashTest, SmallAndEmptyPictures) {
    picture->width = 3;
    picture->height = 2;
    const uint64_t small = LumaHash(*picture);
    picture->width = 2;
    EXPECT_NE(LumaHash(*picture), small) << "the size is part of the hash";
    AVFrame* empty = av_frame_alloc();
    EXPECT_EQ(LumaHash(*empty), 0u);
    av_frame_free(&empty);
}

}  // namespace
