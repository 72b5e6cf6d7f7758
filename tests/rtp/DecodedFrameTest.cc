/*
 * Checks what a DecodedFrame takes over from the coded frame it is built from, how it reports its
 * size, and what its clone shares. The picture starts without buffers, so the tests that need
 * pixels allocate them through libavutil first.
 */
#include "rtp/DecodedFrame.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Each time gets distinct values, so a mixed-up field would show.
std::unique_ptr<DecodedFrame> Decoded() {
    MediaFrame coded(0, nullptr);
    coded.captureTime = {10, 20};
    coded.receiveTime = {30, 40};
    coded.playoutTime = {50, 60};
    return std::make_unique<DecodedFrame>(coded);
}

TEST(DecodedFrameTest, TakesTheCodedFramesTimesAndStartsEmpty) {
    auto frame = Decoded();
    EXPECT_EQ(frame->kind, FrameKind::Decoded);
    EXPECT_TRUE(frame->keyFrame);
    EXPECT_EQ(frame->captureTime.tv_sec, 10);
    EXPECT_EQ(frame->receiveTime.tv_nsec, 40);
    // The playout time is not taken over: the coded frame had 50 here.
    EXPECT_EQ(frame->playoutTime.tv_sec, 0);
    EXPECT_EQ(frame->Data(), nullptr);
    EXPECT_EQ(frame->Size(), 0u);
    ASSERT_NE(frame->Picture(), nullptr);
}

TEST(DecodedFrameTest, SizeIsFirstLineSizeTimesHeightAndCloneSharesThePixels) {
    auto frame = Decoded();
    AVFrame* picture = frame->Picture();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = 40;
    picture->height = 30;
    ASSERT_EQ(av_frame_get_buffer(picture, 0), 0);
    // The line size may be wider than 40 because of alignment, and the chroma planes are not
    // counted.
    EXPECT_EQ(frame->Size(), size_t(picture->linesize[0]) * 30);

    auto clone = frame->Clone();
    auto* copy = dynamic_cast<DecodedFrame*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->kind, FrameKind::Decoded);
    EXPECT_EQ(copy->captureTime.tv_sec, 10);
    EXPECT_EQ(copy->receiveTime.tv_sec, 30);
    EXPECT_FALSE(copy->timing);
    // Equal data pointers show that the clone took a reference and copied no pixels.
    EXPECT_EQ(copy->Picture()->data[0], picture->data[0]);
    EXPECT_EQ(copy->Size(), frame->Size());
    // This also frees what picture points to, so only the copy is used from here on.
    frame.reset();
    // The reference keeps the buffers alive after the original is gone.
    copy->Picture()->data[0][0] = 1;
    EXPECT_EQ(copy->Picture()->data[0][0], 1);
}

TEST(DecodedFrameTest, CloneOfAnEmptyPictureIsEmpty) {
    // The original is a temporary, gone after this statement; the clone has to stand alone.
    auto clone = Decoded()->Clone();
    auto* copy = dynamic_cast<DecodedFrame*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Size(), 0u);
    EXPECT_EQ(copy->Picture()->buf[0], nullptr);
}

}  // namespace
