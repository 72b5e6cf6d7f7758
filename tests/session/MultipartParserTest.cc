#include "session/MultipartParser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "session/HttpJpegParser.h"
#include "session/MultipartSession.h"

namespace {

using Images = std::vector<std::string>;

class FrameCollector : public FrameSink {
public:
    void SubmitFrame(std::unique_ptr<MediaFrame> frame) override {
        kinds.push_back(frame->kind);
        frames.emplace_back(frame->Bytes().begin(), frame->Bytes().end());
    }
    void NotifyOutputs(int) override {}
    Images frames;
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
    explicit Harness(const std::string& boundary = "") {
        parser.sink = &sink;
        if (!boundary.empty()) parser.SetBoundary(boundary);
    }
    void Feed(const std::string& text) { EXPECT_EQ(parser.Feed(Span(text)), text.size()); }
    // The pieces between the given cut positions (ascending), each fed on its own.
    void FeedCut(const std::string& text, std::initializer_list<size_t> cuts) {
        size_t from = 0;
        for (const size_t cut : cuts) {
            parser.Feed(Span(text, from, cut - from));
            from = cut;
        }
        parser.Feed(Span(text, from));
    }
    FrameCollector sink;
    HttpJpegParser parser;
};

// ---- Recorded streams ------------------------------------------------------------------------

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<std::string> DataLines(const std::string& name) {
    std::ifstream in(std::string(VIDSONDE_SOURCE_DIR) + "/tests/data/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

// The images the streams carry, as the camera encoded them: the truth the parser must match.
Images RecordedImages() {
    Images images;
    for (const std::string& line : DataLines("multipart-images.txt")) {
        if (line == "image")
            images.emplace_back();
        else if (!images.empty())
            images.back() += FromHex(line);
    }
    return images;
}

struct Recording {
    std::string contentType;  // value of the answer's Content-Type header
    std::string body;
};

Recording LoadRecording(const std::string& name) {
    Recording r;
    const std::string key = "content-type ";
    for (const std::string& line : DataLines(name)) {
        if (line.starts_with(key))
            r.contentType = line.substr(key.size());
        else
            r.body += FromHex(line);
    }
    return r;
}

std::string BoundaryOf(const std::string& contentType) {
    return MultipartSession::BoundaryOf("Content-Type: " + contentType).value_or("");
}

struct RecordingCase {
    const char* name;
    const char* file;
    bool lengths;  // every part carries its length: readable without the boundary too
};

void PrintTo(const RecordingCase& c, std::ostream* out) { *out << c.name; }

class RecordedStreamTest : public testing::TestWithParam<RecordingCase> {
protected:
    void SetUp() override {
        recording = LoadRecording(GetParam().file);
        images = RecordedImages();
        ASSERT_EQ(images.size(), 3u);
        ASSERT_FALSE(BoundaryOf(recording.contentType).empty()) << recording.contentType;
    }
    // The same images whole, in two pieces at every cut, in three pieces at a sample of cuts and
    // byte by byte.
    void ExpectImagesFromEverySplit(const std::string& boundary) {
        const std::string& body = recording.body;
        {
            Harness whole(boundary);
            whole.Feed(body);
            ASSERT_EQ(whole.sink.frames, images);
            EXPECT_EQ(whole.sink.kinds, std::vector<FrameKind>(3, FrameKind::Jpeg));
            EXPECT_EQ(whole.parser.Statistics()->frames, 3u);
        }
        for (size_t cut = 1; cut < body.size(); ++cut) {
            Harness h(boundary);
            h.FeedCut(body, {cut});
            ASSERT_EQ(h.sink.frames, images) << "cut at " << cut;
        }
        // Strides prime to each other and to the part layout.
        for (size_t first = 1; first < body.size(); first += 97) {
            for (size_t second = first + 1; second < body.size(); second += 89) {
                Harness h(boundary);
                h.FeedCut(body, {first, second});
                ASSERT_EQ(h.sink.frames, images) << "cuts at " << first << " and " << second;
            }
        }
        Harness bytewise(boundary);
        for (size_t i = 0; i < body.size(); ++i) bytewise.parser.Feed(Span(body, i, 1));
        EXPECT_EQ(bytewise.sink.frames, images);
    }
    Recording recording;
    Images images;
};

TEST_P(RecordedStreamTest, EverySplitGivesTheCameraImages) {
    ExpectImagesFromEverySplit(BoundaryOf(recording.contentType));
    // FFmpeg's server announces no boundary unless told to ("application/octet-stream").
    if (GetParam().lengths) ExpectImagesFromEverySplit("");
}

// FFmpeg's HTTP server writes "Content-type:" and "Content-length:"; the other stream has no
// lengths at all and is cut by its boundary.
INSTANTIATE_TEST_SUITE_P(Recordings, RecordedStreamTest,
                         testing::Values(RecordingCase{"FFmpeg", "multipart-ffmpeg.txt", true},
                                         RecordingCase{"NoLength", "multipart-no-length.txt", false}),
                         [](const testing::TestParamInfo<RecordingCase>& info) { return info.param.name; });

// ---- Camera habits ---------------------------------------------------------------------------

// A small JPEG whose headers hold the bytes FF D9 (in an application segment and in a
// quantisation table) and whose coded data holds stuffed FF 00, a restart marker and a line that
// only begins like a delimiter: only a walk through its segments finds the real end.
constexpr char kJpegBytes[] =
    "\xff\xd8"
    "\xff\xe1\x00\x08"
    "ab\xff\xd9\r\n"
    "\xff\xdb\x00\x06"
    "\x00\xff\xd9\x01"
    "\xff\xda\x00\x04"
    "\x01\x02"
    "\x12\xff\x00\x34\xff\xd0\x0a--myboundarx\r\n\x56"
    "\xff\xd9";
const std::string kJpeg(kJpegBytes, sizeof kJpegBytes - 1);
constexpr char kJpeg2Bytes[] = "\xff\xd8\xff\xda\x00\x02\x77\xff\xff\xd9";
const std::string kJpeg2(kJpeg2Bytes, sizeof kJpeg2Bytes - 1);

struct HabitCase {
    const char* name;
    std::string boundary;  // as the answer's Content-Type gives it
    std::string body;
    Images images;
};

void PrintTo(const HabitCase& c, std::ostream* out) { *out << c.name; }

std::string NoLengthPart(const std::string& content, const std::string& delimiter = "--myboundary",
                         const std::string& eol = "\r\n") {
    return delimiter + eol + "Content-Type: image/jpeg" + eol + eol + content + eol;
}

const std::vector<HabitCase> kHabits = {
    {"LowerCaseNamesAndBlanks",
     "",
     "--x\r\ncontent-type: image/jpeg\r\ncontent-length:" + std::to_string(kJpeg.size()) + "\r\n\r\n" + kJpeg +
         "\r\n--x\r\nCONTENT-LENGTH: \t10\r\n\r\n" + kJpeg2 + "\r\n",
     {kJpeg, kJpeg2}},
    {"LengthWinsOverBoundary",
     "myboundary",
     Part("ab\r\n--myboundary\r\ncd") + Part(kJpeg2),
     {"ab\r\n--myboundary\r\ncd", kJpeg2}},
    {"CutAtTheBoundary",
     "myboundary",
     NoLengthPart("text\r\n--myboundaryX\n--my\r\nboundary") + NoLengthPart("x") + "--myboundary--\r\n",
     {"text\r\n--myboundaryX\n--my\r\nboundary", "x"}},
    {"EndMarkerEndsTheImage",
     "myboundary",
     NoLengthPart(kJpeg + "trailing bytes\r\n") + NoLengthPart(kJpeg2 + kJpeg2),
     {kJpeg, kJpeg2}},
    {"TruncatedImageEndsAtTheBoundary",
     "myboundary",
     NoLengthPart(kJpeg.substr(0, 30)) + NoLengthPart(kJpeg2),
     {kJpeg.substr(0, 30), kJpeg2}},
    {"BareLineFeeds",
     "myboundary",
     NoLengthPart(kJpeg, "--myboundary", "\n") + NoLengthPart("ab\rc", "--myboundary", "\n") + "--myboundary\n",
     {kJpeg, "ab\rc"}},
    {"QuotedBoundaryWithBlanks",
     "my boundary;1",
     NoLengthPart(kJpeg, "--my boundary;1") + NoLengthPart(kJpeg2, "--my boundary;1 "),
     {kJpeg, kJpeg2}},
    {"BoundaryAnnouncedWithDashesUsedAsIs",
     "--myboundary",
     NoLengthPart(kJpeg) + NoLengthPart(kJpeg2),
     {kJpeg, kJpeg2}},
    {"BoundaryAnnouncedWithDashesPlusTwo",
     "--myboundary",
     NoLengthPart(kJpeg, "----myboundary") + NoLengthPart("abc", "----myboundary") + "----myboundary\r\n",
     {kJpeg, "abc"}},
    {"JunkBeforeTheFirstBoundary",
     "myboundary",
     "This is a preamble.\r\n\r\n\x01\x02 binary\xff\xd9 junk\r\n--myboundaryZ\r\n" + NoLengthPart(kJpeg2),
     {kJpeg2}},
    {"PartWithoutHeaders", "myboundary", "--myboundary\r\n\r\n" + kJpeg2 + "\r\n--myboundary\r\n", {kJpeg2}},
    {"EmptyPartsYieldNoFrame",
     "myboundary",
     NoLengthPart("") + Part("", "0") + NoLengthPart(kJpeg2) + "--myboundary\r\n",
     {kJpeg2}},
};

class CameraHabitTest : public testing::TestWithParam<HabitCase> {};

TEST_P(CameraHabitTest, EverySplitGivesTheImages) {
    const HabitCase& c = GetParam();
    for (size_t cut = 0; cut <= c.body.size(); ++cut) {
        Harness h(c.boundary);
        h.FeedCut(c.body, {cut});
        ASSERT_EQ(h.sink.frames, c.images) << "cut at " << cut;
    }
    Harness bytewise(c.boundary);
    for (size_t i = 0; i < c.body.size(); ++i) bytewise.parser.Feed(Span(c.body, i, 1));
    EXPECT_EQ(bytewise.sink.frames, c.images);
    EXPECT_EQ(bytewise.parser.Stats().parts, c.images.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, CameraHabitTest, testing::ValuesIn(kHabits),
                         [](const testing::TestParamInfo<HabitCase>& info) { return info.param.name; });

// ---- Refusals and caps -----------------------------------------------------------------------

struct LengthCase {
    const char* name;
    std::string length;
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

class RefusedLengthTest : public testing::TestWithParam<LengthCase> {};

// A part with a length that cannot be used is skipped; the next part is read as usual.
TEST_P(RefusedLengthTest, SkipsThePart) {
    Harness h;
    h.Feed(Part("xyz", GetParam().length) + Part(kJpeg2));
    EXPECT_EQ(h.sink.frames, Images{kJpeg2});
    EXPECT_EQ(h.parser.Stats().refusedLengths, 1u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RefusedLengthTest,
                         testing::Values(LengthCase{"Negative", "-3"}, LengthCase{"Huge", "99999999999999999999999"},
                                         LengthCase{"AboveTheCap", std::to_string(MultipartParser::kMaxPartBytes + 1)},
                                         LengthCase{"NotANumber", "abc"}, LengthCase{"Trailing", "3x"},
                                         LengthCase{"Empty", " "}),
                         [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// The largest part may arrive whole, with a length or without; one byte more without a length
// and the part is dropped, counted, and the next one still read.
TEST(MultipartParserTest, PartsAtTheCap) {
    std::string image(MultipartParser::kMaxPartBytes, 'j');
    image.front() = 'A';
    image.back() = 'Z';
    Harness h("myboundary");
    h.Feed(Part(image) + NoLengthPart(image) + NoLengthPart(image + "+") + NoLengthPart(kJpeg2));
    ASSERT_EQ(h.sink.frames.size(), 3u);
    EXPECT_TRUE(h.sink.frames[0] == image) << "got " << h.sink.frames[0].size() << " bytes";
    EXPECT_TRUE(h.sink.frames[1] == image) << "got " << h.sink.frames[1].size() << " bytes";
    EXPECT_EQ(h.sink.frames[2], kJpeg2);
    EXPECT_EQ(h.parser.Stats().oversizedParts, 1u);
}

// Without a length and without a boundary a part cannot be cut: it is dropped and counted, and
// the parser finds the next part that has a length.
TEST(MultipartParserTest, APartWithNeitherLengthNorBoundaryIsCounted) {
    Harness h;
    h.Feed(NoLengthPart(kJpeg) + Part(kJpeg2));
    EXPECT_EQ(h.sink.frames, Images{kJpeg2});
    EXPECT_EQ(h.parser.Stats().unframedParts, 1u);
}

TEST(MultipartParserTest, HeaderVariants) {
    Harness h;
    // NUL inside the header block, a header block ended by a lone line feed, no blank after the
    // colon, and a tab.
    h.Feed(std::string("Content-Length: 3\r\nX-Odd: a\0b\r\n\r\nabc", 36));
    h.Feed("Content-Length: 2\nX: y\n\nde");
    h.Feed("Content-Length:4\r\n\r\nfghi");
    h.Feed("Content-Length:\t1\r\n\r\nj");
    EXPECT_EQ(h.sink.frames, (Images{"abc", "de", "fghi", "j"}));
}

TEST(MultipartParserTest, AnEndlessHeaderIsCappedAndTheNextPartFound) {
    Harness h("myboundary");
    h.Feed("--myboundary\r\nContent-Type: image/jpeg\r\n" + std::string(MultipartParser::kMaxHeaderBytes, 'h'));
    h.Feed("\r\n\r\n" + NoLengthPart(kJpeg) + Part(kJpeg2));
    // Junk outside a header block is skipped without being counted.
    h.Feed(std::string(3 * MultipartParser::kMaxHeaderBytes, 'j') + "\r\n" + Part("x"));
    EXPECT_EQ(h.parser.Stats().headerOverflows, 1u);
    EXPECT_EQ(h.sink.frames, (Images{kJpeg, kJpeg2, "x"}));
}

// A new answer (the stream opened again after a failure) must not finish the part the old one
// left half done.
TEST(MultipartParserTest, ANewAnswerDropsThePartInProgress) {
    const std::string sized = Part(kJpeg2);
    const std::string unsized = NoLengthPart(kJpeg);
    for (const std::string& cutShort : {sized.substr(0, sized.size() - 4), unsized.substr(0, 50)}) {
        Harness h("myboundary");
        h.Feed(cutShort);
        h.parser.NewAnswer();
        EXPECT_FALSE(h.parser.HasBoundary());
        h.parser.SetBoundary("myboundary");
        h.Feed(unsized + sized);
        EXPECT_EQ(h.sink.frames, (Images{kJpeg, kJpeg2}));
        EXPECT_EQ(h.parser.Stats().cutParts, 1u);
    }
}

TEST(MultipartParserTest, BoundariesThatCannotBeUsed) {
    HttpJpegParser parser;
    const std::string tooLong(MultipartParser::kMaxBoundaryBytes + 1, 'b');
    for (const std::string& boundary : {std::string(), std::string("--"), tooLong, std::string("a\r\nb")}) {
        parser.SetBoundary("ok");
        parser.SetBoundary(boundary);
        EXPECT_FALSE(parser.HasBoundary()) << boundary;
    }
    parser.SetBoundary(std::string(MultipartParser::kMaxBoundaryBytes, 'b'));
    EXPECT_TRUE(parser.HasBoundary());
}

TEST(MultipartParserTest, CountsFramesForTheReport) {
    Harness h("myboundary");
    ASSERT_NE(h.parser.Statistics(), nullptr);
    EXPECT_NE(h.parser.Statistics()->start.tv_sec + h.parser.Statistics()->start.tv_nsec, 0);
    h.Feed(Part(kJpeg) + NoLengthPart(kJpeg2) + Part("", "0"));
    EXPECT_EQ(h.parser.Statistics()->frames, 2u);
    EXPECT_EQ(h.parser.Statistics()->keyFrames, 2u);
    EXPECT_EQ(h.parser.Statistics()->bytes, kJpeg.size() + kJpeg2.size());
    EXPECT_EQ(h.parser.Statistics()->packets, 0u);
    EXPECT_EQ(h.parser.Statistics()->lostPackets, 0u);
}

TEST(MultipartParserTest, WithoutASinkFramesAreDropped) {
    HttpJpegParser parser;
    parser.SetBoundary("myboundary");
    const std::string body = Part(kJpeg) + NoLengthPart(kJpeg2) + "--myboundary\r\n";
    parser.Feed(Span(body));
    EXPECT_EQ(parser.Stats().parts, 2u);
}

}  // namespace
