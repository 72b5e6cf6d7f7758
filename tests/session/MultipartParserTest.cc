#include "session/MultipartParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "session/HttpJpegParser.h"

namespace {

class FrameCollector : public FrameSink {
public:
    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override {
        kinds.push_back(frame->kind);
        frames.emplace_back(frame->Bytes().begin(), frame->Bytes().end());
    }
    void NotifyOutputs(int) override {}
    std::vector<std::string> frames;
    std::vector<FrameKind> kinds;
};

std::string Part(const std::string& content, const std::string& length = "") {
    return "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length: " +
           (length.empty() ? std::to_string(content.size()) : length) + "\r\n\r\n" + content + "\r\n";
}

std::span<const uint8_t> Span(const std::string& text, size_t from = 0, size_t count = std::string::npos) {
    const std::string_view view = std::string_view(text).substr(from, count);
    return {reinterpret_cast<const uint8_t*>(view.data()), view.size()};
}

struct Harness {
    Harness() { parser.sink = &sink; }
    void Feed(const std::string& text) { EXPECT_EQ(parser.Feed(Span(text)), text.size()); }
    FrameCollector sink;
    HttpJpegParser parser;
};

// Images that contain CR, LF and a part of the header text, so that only lengths can cut them.
const std::string kFirst = std::string("\xff\xd8 one\r\n\r\nContent-Length: 9\xff\xd9", 29);
const std::string kSecond = std::string("\xff\xd8 two \0 bytes\xff\xd9", 16);
const std::string kStream = "HTTP junk before the first part\r\n" + Part(kFirst) + Part(kSecond);

TEST(MultipartParserTest, FramesDoNotDependOnHowTheBytesAreSplit) {
    for (size_t cut = 0; cut <= kStream.size(); ++cut) {
        Harness h;
        h.parser.Feed(Span(kStream, 0, cut));
        h.parser.Feed(Span(kStream, cut));
        ASSERT_EQ(h.sink.frames, (std::vector<std::string>{kFirst, kSecond})) << "cut at " << cut;
    }
    Harness bytewise;
    for (size_t i = 0; i < kStream.size(); ++i) bytewise.parser.Feed(Span(kStream, i, 1));
    EXPECT_EQ(bytewise.sink.frames, (std::vector<std::string>{kFirst, kSecond}));
    EXPECT_EQ(bytewise.sink.kinds, (std::vector<FrameKind>{FrameKind::Jpeg, FrameKind::Jpeg}));
}

TEST(MultipartParserTest, AFrameIsHandedOnWithItsLastByte) {
    Harness h;
    h.Feed(Part(kFirst));
    EXPECT_EQ(h.sink.frames.size(), 1u);
    EXPECT_EQ(h.parser.Stats().parts, 1u);
}

TEST(MultipartParserTest, CountsFramesForTheReport) {
    Harness h;
    ASSERT_NE(h.parser.Statistics(), nullptr);
    EXPECT_NE(h.parser.Statistics()->start.tv_sec + h.parser.Statistics()->start.tv_nsec, 0);
    h.Feed(kStream);
    h.Feed(Part("", "0"));
    EXPECT_EQ(h.parser.Statistics()->frames, 2u);
    EXPECT_EQ(h.parser.Statistics()->packets, 0u);
    EXPECT_EQ(h.parser.Statistics()->lostPackets, 0u);
}

struct LengthCase {
    const char* name;
    std::string length;
};

class RefusedLengthTest : public testing::TestWithParam<LengthCase> {};

// A part with a length that cannot be used is skipped; the next part is read as usual.
TEST_P(RefusedLengthTest, SkipsThePart) {
    Harness h;
    h.Feed(Part("xyz", GetParam().length) + Part(kSecond));
    EXPECT_EQ(h.sink.frames, std::vector<std::string>{kSecond});
    EXPECT_EQ(h.parser.Stats().refusedLengths, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RefusedLengthTest,
    testing::Values(LengthCase{"Negative", "-3"}, LengthCase{"Huge", "99999999999999999999999"},
                    LengthCase{"AboveTheCap", std::to_string(MultipartParser::kMaxPartBytes + 1)},
                    LengthCase{"NotANumber", "abc"}, LengthCase{"Trailing", "3x"}, LengthCase{"Empty", " "}),
    [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// The largest part a header may announce must also fit in a frame, byte for byte.
TEST(MultipartParserTest, APartAtTheCapArrivesWhole) {
    Harness h;
    std::string image(MultipartParser::kMaxPartBytes, 'j');
    image.front() = 'A';
    image.back() = 'Z';
    h.Feed(Part(image) + Part(kSecond));
    ASSERT_EQ(h.sink.frames.size(), 2u);
    EXPECT_TRUE(h.sink.frames[0] == image) << "got " << h.sink.frames[0].size() << " bytes";
    EXPECT_EQ(h.sink.frames[1], kSecond);
}

TEST(MultipartParserTest, AnEmptyPartYieldsNoFrame) {
    Harness h;
    h.Feed(Part("", "0") + Part(kSecond));
    EXPECT_EQ(h.sink.frames, std::vector<std::string>{kSecond});
    EXPECT_EQ(h.parser.Stats().refusedLengths, 0u);
}

TEST(MultipartParserTest, HeaderVariants) {
    Harness h;
    // NUL inside the header block, and a header block ended by a lone line feed.
    h.Feed(std::string("Content-Length: 3\r\nX-Odd: a\0b\r\n\r\nabc", 36));
    h.Feed("Content-Length: 2\nX: y\n\nde");
    // No space after the colon: not the header the parser looks for.
    h.Feed("Content-Length:4\r\n\r\nfghi");
    EXPECT_EQ(h.sink.frames, (std::vector<std::string>{"abc", "de"}));
}

TEST(MultipartParserTest, AnEndlessHeaderIsCappedAndTheNextPartFound) {
    Harness h;
    h.Feed("Content-Length: 3\r\n" + std::string(MultipartParser::kMaxHeaderBytes, 'h'));
    h.Feed(Part(kSecond));
    EXPECT_EQ(h.parser.Stats().headerOverflows, 1u);
    EXPECT_EQ(h.sink.frames, std::vector<std::string>{kSecond});
}

TEST(MultipartParserTest, WithoutASinkFramesAreDropped) {
    HttpJpegParser parser;
    parser.Feed(Span(kStream));
    EXPECT_EQ(parser.Stats().parts, 2u);
}

}  // namespace
