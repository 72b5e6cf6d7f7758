#include "analysis/ShortName.h"

#include <gtest/gtest.h>

using rtp_debug::ShortName;

namespace {

// The n-character URL "rtsp://127.0.0.1/" followed by digits.
std::string Url(size_t n) {
    std::string url = "rtsp://127.0.0.1/";
    while (url.size() < n) url.push_back(char('0' + url.size() % 10));
    return url.substr(0, n);
}

TEST(ShortNameTest, KeepsHeadAndTailOfLongNames) {
    struct Case {
        size_t length;
        uint32_t maxLength;
        size_t head;  // 0: shown whole
    };
    const Case cases[] = {
        {60, 50, 25}, {47, 50, 0},         {48, 50, 25},      {53, 56, 0}, {54, 56, 28},
        {60, 0, 0},   {60, UINT32_MAX, 0}, {3000, 2000, 512}, {0, 50, 0},
    };
    for (const Case& c : cases) {
        const std::string url = Url(c.length);
        const std::string expected =
            c.head == 0 ? url : url.substr(0, c.head) + "..." + url.substr(url.size() - c.head);
        EXPECT_EQ(ShortName(url, c.maxLength), expected) << c.length << " chars, limit " << c.maxLength;
    }
}

TEST(ShortNameTest, SixtyCharactersInFifty) {
    const std::string url = "rtsp://127.0.0.7/tarn-media/media.amp?resolution=640x480&fps";
    ASSERT_EQ(url.size(), 60u);
    EXPECT_EQ(ShortName(url, 50), "rtsp://127.0.0.7/tarn-med...mp?resolution=640x480&fps");
}

}  // namespace

namespace {

TEST(ShortNameTest, NeverShowsAPassword) {
    EXPECT_EQ(ShortName("rtsp://root:secret@127.0.0.1/a", 50), "rtsp://root:***@127.0.0.1/a");
}

}  // namespace
