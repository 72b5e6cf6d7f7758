/*
 * Feeds session descriptions as text to SdpDescription::Parse and checks what is kept of them at
 * session level, in each media, and by FindMedia. Bodies come from three places: short literals,
 * with one attribute line wrapped into a minimal description by the helpers; strings built past
 * the parser's limits; and recorded fixtures read from the source tree. The parameterised suites
 * each pair a table of inputs with one test body, so a new case is usually one more table row.
 * Medias are owned by the description they were parsed from, so it has to stay alive while a
 * reference or pointer to one of them is in use.
 */
#include "session/SdpDescription.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Takes byte values rather than a string literal because many expected sets hold zero bytes, at
// which a conversion from a C string would stop. Bytes({0, 1, 2}) is a string of three bytes, not
// an empty one.
std::string Bytes(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The media section of a description with one attribute line.
const SdpMedia& OneMedia(const std::unique_ptr<SdpDescription>& description) {
    // EXPECT and not ASSERT: a fatal assertion returns from its function without a value, which
    // GoogleTest allows in void functions only.
    EXPECT_EQ(description->medias.size(), 1u);
    // After a failed count above, at() throws on an empty list, which fails the test instead of
    // reading past the end. The reference points into the description, so callers keep that in a
    // variable of their own.
    return *description->medias.at(0);
}

// The m-line already offers format 96, so an expected payload type of 96 may come from there and
// not from the line under test. The codec and the clock rate tell the two apart: H26x at 90000
// means that the line had no effect.
std::unique_ptr<SdpDescription> WithAttribute(const std::string& line) {
    return SdpDescription::Parse("v=0\r\nm=video 0 RTP/AVP 96\r\n" + line + "\r\n");
}

// A media of no codec the program reads: its parameter sets stay as they were decoded, none
// dropped for being no set of the codec.
std::unique_ptr<SdpDescription> WithUnreadAttribute(const std::string& line) {
    return SdpDescription::Parse("v=0\r\nm=application 0 RTP/AVP 96\r\n" + line + "\r\n");
}

// The body after the fixture's first line, which says how it was recorded.
std::string RecordedBody(const char* name) {
    // Binary mode hands the line ends to the parser exactly as they were recorded, without
    // translation on platforms that do so. VIDSONDE_SOURCE_DIR has to be defined by the build as a
    // string literal.
    std::ifstream in(std::string(VIDSONDE_SOURCE_DIR) + "/tests/data/session/" + name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A fixture that cannot be opened reads as empty text. This failure names it, and the next
    // line still works: find gives npos, npos + 1 wraps to 0, and the substring from 0 is empty.
    EXPECT_FALSE(text.empty()) << name;
    return text.substr(text.find('\n') + 1);
}

TEST(SdpDescriptionTest, ParsesTheTestCameraDescription) {
    auto description = SdpDescription::Parse(RecordedBody("testcam-describe.sdp"));
    EXPECT_EQ(description->control, "*");
    // The description has the same kinds of field as a media, filled from the lines before the
    // first m= line, so it has no m-line of its own.
    EXPECT_TRUE(description->mline.empty());
    const SdpMedia& media = OneMedia(description);
    EXPECT_EQ(media.mline, "video 0 RTP/AVP 96");
    EXPECT_EQ(media.control, "stream=0");
    EXPECT_EQ(media.payloadType, 96u);
    EXPECT_EQ(media.codec, SdpCodec::H264);
    EXPECT_EQ(media.clockRate, 90000u);
    // The set is checked by its length and both ends: four bytes from the start, and from offset
    // 23 the last four of 27. The low five bits of an H.264 unit's first byte give its type, so
    // 0x67 is type 7, an SPS, and the 0x68 below is type 8, a PPS.
    EXPECT_EQ(media.firstParameterSet.size(), 27u);
    EXPECT_EQ(media.firstParameterSet.substr(0, 4), Bytes({0x67, 0x42, 0xc0, 0x1e}));
    EXPECT_EQ(media.firstParameterSet.substr(23), Bytes({0x47, 0x8b, 0x17, 0x50}));
    EXPECT_EQ(media.moreParameterSets, std::vector<std::string>{Bytes({0x68, 0xce, 0x3c, 0x80})});
    // Nine lines; the empty one after the last line end is no attribute.
    ASSERT_EQ(media.attributes.size(), 9u);
    // Lines of other types than a= are filed in the same list, under the letter before the equals
    // sign, and in the order they came.
    EXPECT_EQ(media.attributes[0], (std::pair<std::string, std::string>{"c", "IN IP4 0.0.0.0"}));
}

TEST(SdpDescriptionTest, AnyLineEndSeparatesLines) {
    // A lone carriage return counts as a line end too. The pair of both characters has to act as
    // one end, or at least leave no entry for the empty piece between them.
    for (const char* end : {"\r\n", "\n", "\r"}) {
        const std::string e = end;
        auto description = SdpDescription::Parse("v=0" + e + "m=video 0 RTP/AVP 96" + e + "a=rtpmap:96 H264/90000" + e);
        // Stops here on a wrong count, because medias[0] below would be out of range. The message
        // prints the last character's code: 13 for the lone carriage return, 10 for both of the
        // others.
        ASSERT_EQ(description->medias.size(), 1u) << "line end " << int(e.back());
        EXPECT_EQ(description->medias[0]->codec, SdpCodec::H264);
        // Just the v= line stands before the m-line. A filed empty piece would make this two, and
        // an rtpmap filed at session level would as well.
        ASSERT_EQ(description->attributes.size(), 1u);
        EXPECT_EQ(description->attributes[0].first, "v");
    }
}

TEST(SdpDescriptionTest, DeclaredFrameRate) {
    // A rate has to be a positive number with nothing but blanks around it: " 30 " is read, "25x"
    // is refused as a whole rather than cut to 25. 1e9 shows that there is also an upper bound,
    // though the table does not pin down where between 30 and 1e9 it lies. The row with an empty
    // line stands for a media that declares no rate.
    const struct {
        const char* line;
        std::optional<double> rate;
    } cases[] = {
        {"a=framerate:25\r\n", 25},
        {"a=framerate:29.97\r\n", 29.97},
        {"a=framerate: 30 \r\n", 30},
        {"", std::nullopt},
        {"a=framerate:\r\n", std::nullopt},
        {"a=framerate:fast\r\n", std::nullopt},
        {"a=framerate:0\r\n", std::nullopt},
        {"a=framerate:-5\r\n", std::nullopt},
        {"a=framerate:1e9\r\n", std::nullopt},
        {"a=framerate:25x\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto description =
            SdpDescription::Parse(std::string("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n") + c.line);
        // The comparison is exact, so "29.97" has to give the same double as the literal. Passing
        // the value through a float on the way would fail this row.
        EXPECT_EQ(description->medias[0]->DeclaredFrameRate(), c.rate) << c.line;
    }
}

TEST(SdpDescriptionTest, SessionLevelAttributesDoNotReachTheMedia) {
    auto description = SdpDescription::Parse("a=rtpmap:96 H264/90000\r\na=control:top\r\nm=video 0 RTP/AVP 96\r\n");
    // No m-line has been seen when the rtpmap is read, so this 96 comes from the rtpmap itself and
    // shows that it was interpreted at session level.
    EXPECT_EQ(description->payloadType, 96u);
    EXPECT_EQ(description->control, "top");
    const SdpMedia& media = OneMedia(description);
    // Without an rtpmap of its own the media keeps its m-line's format; the packets will tell
    // its codec.
    EXPECT_EQ(media.payloadType, 96u);
    EXPECT_EQ(media.codec, SdpCodec::H26x);
    EXPECT_TRUE(media.control.empty());
}

struct RtpmapCase {
    // A bare pointer, not a copy: a line that is built at run time needs a string that lives until
    // the tests have run, which is why the long ones below are constants at namespace scope.
    const char* line;
    uint32_t payloadType;
    SdpCodec codec;
    uint32_t clockRate;
};

class RtpmapTest : public testing::TestWithParam<RtpmapCase> {};

// The clock rate shows how far reading got. 0 means that the rtpmap was accepted but gave no
// usable clock; 90000 together with H26x means that the rtpmap was rejected and the m-line's
// defaults stayed.
TEST_P(RtpmapTest, ReadsPayloadTypeCodecAndClock) {
    auto description = WithAttribute(GetParam().line);
    const SdpMedia& media = OneMedia(description);
    EXPECT_EQ(media.payloadType, GetParam().payloadType);
    EXPECT_EQ(media.codec, GetParam().codec);
    EXPECT_EQ(media.clockRate, GetParam().clockRate);
}

// Must stay above kLongNameLine, which is built from it: constants within one source file are
// initialised in the order of their definitions.
const std::string kLongName(5000, 'H');
const std::string kLongNameLine = "a=rtpmap:96 " + kLongName + "/90000";
// One character over the limit, and the line below is exactly at it. Both give codec Other, so the
// clock is what tells them apart: the longer name is not read to its end, "/90000" is not reached
// and the clock is 0, while the longest allowed name gives 90000.
const std::string kBarelyLongLine = "a=rtpmap:96 " + std::string(kMaxEncodingNameLength + 1, 'A') + "/90000";
const std::string kLongestLine = "a=rtpmap:96 " + std::string(kMaxEncodingNameLength, 'A') + "/90000";

// Overflow is treated differently in each number. 4294967296 is 2^32, one more than a uint32_t
// holds; as a payload type it voids the whole rtpmap, so H264 is lost too and the m-line's 96
// stays. A clock of 99999999999 costs just the clock, which becomes 0, and keeps the payload type
// and codec.
INSTANTIATE_TEST_SUITE_P(Lines, RtpmapTest,
                         testing::Values(RtpmapCase{"a=rtpmap:96 H264/90000", 96, SdpCodec::H264, 90000},
                                         RtpmapCase{"a=rtpmap:26 JPEG/90000", 26, SdpCodec::Jpeg, 90000},
                                         RtpmapCase{"a=rtpmap:96 H265/90000", 96, SdpCodec::H265, 90000},
                                         RtpmapCase{"a=rtpmap:0 PCMU/8000", 0, SdpCodec::Pcmu, 8000},
                                         // The name stops at the hyphen, so "/16000" is never reached.
                                         RtpmapCase{"a=rtpmap:97 MPEG4-GENERIC/16000", 97, SdpCodec::Other, 0},
                                         RtpmapCase{"a=rtpmap:96 h264/90000", 96, SdpCodec::H264, 90000},
                                         RtpmapCase{"a=rtpmap:96 h265/90000", 96, SdpCodec::H265, 90000},
                                         RtpmapCase{"a=rtpmap:96 H264", 96, SdpCodec::H264, 0},
                                         RtpmapCase{"a=rtpmap:96 H264/", 96, SdpCodec::H264, 0},
                                         // An unreadable rtpmap is none: the m-line's dynamic video format, told by
                                         // the packets, at the video clock.
                                         RtpmapCase{"a=rtpmap:", 96, SdpCodec::H26x, 90000},
                                         RtpmapCase{"a=rtpmap", 96, SdpCodec::H26x, 90000},
                                         RtpmapCase{"a=rtpmap:H264/90000", 96, SdpCodec::H26x, 90000},
                                         RtpmapCase{"a=rtpmap:4294967296 H264/90000", 96, SdpCodec::H26x, 90000},
                                         RtpmapCase{"a=rtpmap:96 H264/99999999999", 96, SdpCodec::H264, 0},
                                         RtpmapCase{kLongNameLine.c_str(), 96, SdpCodec::Other, 0},
                                         RtpmapCase{kBarelyLongLine.c_str(), 96, SdpCodec::Other, 0},
                                         RtpmapCase{kLongestLine.c_str(), 96, SdpCodec::Other, 90000},
                                         // Only "a" lines are interpreted.
                                         RtpmapCase{"b=rtpmap:96 H264/90000", 96, SdpCodec::H26x, 90000}));

// The list is split at its commas: the first piece goes to firstParameterSet, the others to
// moreParameterSets. Empty pieces keep their place, so ",,AAEC" gives an empty first set and then
// an empty one and {0, 1, 2}.
struct ParameterSetCase {
    const char* line;
    std::string first;
    std::vector<std::string> more;
};

class ParameterSetTest : public testing::TestWithParam<ParameterSetCase> {};

TEST_P(ParameterSetTest, DecodesSpropParameterSets) {
    auto description = WithUnreadAttribute(GetParam().line);
    const SdpMedia& media = OneMedia(description);
    EXPECT_EQ(media.firstParameterSet, GetParam().first);
    EXPECT_EQ(media.moreParameterSets, GetParam().more);
}

// Decoding is lenient: it keeps the whole bytes gathered up to the first character that is no
// Base64 digit. "AAE=" gives {0, 1}; "AA" without padding is 12 bits and gives one byte; "A" is 6
// bits and gives none. "AAEC!AwQF" stops at the exclamation mark, and "AA=EC" ignores what follows
// the padding.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParameterSetTest,
    testing::Values(ParameterSetCase{"a=fmtp:96 packetization-mode=1; sprop-parameter-sets=AAEC,AwQF",
                                     Bytes({0, 1, 2}),
                                     {Bytes({3, 4, 5})}},
                    // Without a semicolon before it the parameter hides in the first piece.
                    ParameterSetCase{"a=fmtp:96 sprop-parameter-sets=AAEC,AwQF", "", {}},
                    ParameterSetCase{"a=fmtp:96 x=1;sprop-parameter-sets=AAE=,AA,A", Bytes({0, 1}), {Bytes({0}), ""}},
                    ParameterSetCase{"a=fmtp:96 x=1;sprop-parameter-sets=AAEC!AwQF", Bytes({0, 1, 2}), {}},
                    ParameterSetCase{"a=fmtp:96 x=1;sprop-parameter-sets=AA=EC", Bytes({0}), {}},
                    ParameterSetCase{"a=fmtp:96 x=1;sprop-parameter-sets=", "", {}},
                    ParameterSetCase{"a=fmtp:96 x=1;sprop-parameter-sets", "", {}},
                    ParameterSetCase{"a=fmtp:96 x=1;sprop-parameter-sets=,,AAEC", "", {"", Bytes({0, 1, 2})}},
                    ParameterSetCase{"a=fmtp:96 x=1;sprop-parameter-sets=\xff\xfe", "", {}}));

// H.265 names each kind: FFmpeg (and the relays built on it) writes "; " between them, VLC puts
// them after other parameters, GStreamer first on the line.
TEST(SdpDescriptionTest, ReadsTheH265ParameterSetsOfEachWriter) {
    // The bytes that the Base64 texts below decode to. In H.265 the unit type is in bits 1 to 6 of
    // the first byte, so 0x40, 0x42 and 0x44 are types 32, 33 and 34: VPS, SPS and PPS. A changed
    // first byte would make a set one of another kind.
    const std::string kVps = Bytes({0x40, 0x01, 0x0C, 0x01, 0xFF});
    const std::string kSps = Bytes({0x42, 0x01, 0x01, 0x01, 0x60});
    const std::string kPps = Bytes({0x44, 0x01, 0xC1, 0x72});
    for (const char* fmtp :
         {"a=fmtp:96 sprop-vps=QAEMAf8=; sprop-sps=QgEBAWA=; sprop-pps=RAHBcg==",
          "a=fmtp:96 tx-mode=SRST;profile-id=1;sprop-vps=QAEMAf8=;sprop-sps=QgEBAWA=;sprop-pps=RAHBcg==",
          "a=fmtp:96 sprop-pps=RAHBcg==;sprop-sps=QgEBAWA=;sprop-vps=QAEMAf8="}) {
        SCOPED_TRACE(fmtp);
        // The fmtp line is added without a line end, so this also relies on the last line being
        // read when the body simply stops after it.
        auto description =
            SdpDescription::Parse(std::string("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n") + fmtp);
        const SdpMedia& media = OneMedia(description);
        EXPECT_EQ(media.codec, SdpCodec::H265);
        // Each kind has its own list, filled by the parameter's name and not by its position, so
        // the reversed order in the third line gives the same result.
        EXPECT_EQ(media.spropVps, std::vector<std::string>{kVps});
        EXPECT_EQ(media.spropSps, std::vector<std::string>{kSps});
        EXPECT_EQ(media.spropPps, std::vector<std::string>{kPps});
        // This field and moreParameterSets are for the single list of sprop-parameter-sets. Code
        // that looks for H.265 sets has to use the three lists above.
        EXPECT_TRUE(media.firstParameterSet.empty());
    }
}

TEST(SdpDescriptionTest, CapsDecodedParameterSets) {
    // Four Base64 characters make three bytes, so this decodes to three times the allowed size,
    // all of it zeros. The set is expected to be cut at the limit, not dropped.
    const std::string huge(4 * kMaxParameterSetBytes, 'A');
    std::string list = huge;
    for (size_t i = 0; i < 3 * kMaxParameterSets; ++i) list += ",AAEC";
    // The media has to be one whose codec is not read. For H.264, a set of zeros would be dropped
    // as no parameter set, and there would be nothing left to measure.
    auto description = WithUnreadAttribute("a=fmtp:96 x=1;sprop-parameter-sets=" + list);
    const SdpMedia& media = OneMedia(description);
    EXPECT_EQ(media.firstParameterSet, std::string(kMaxParameterSetBytes, '\0'));
    // The limit counts the sets after the first, so with firstParameterSet a media can hold one
    // more than kMaxParameterSets.
    EXPECT_EQ(media.moreParameterSets.size(), kMaxParameterSets);
}

TEST(SdpDescriptionTest, MalformedLinesAreFiledWithoutEffect) {
    // The three entries expected at session level are "garbage", "=" and "==x". The bare "m" then
    // opens a media, so the two lines after it belong to that media.
    auto description = SdpDescription::Parse("garbage\r\n\r\n=\r\n==x\r\nm\r\na=control\r\na\r\n");
    // Empty lines are skipped.
    EXPECT_EQ(description->attributes.size(), 3u);
    // A line is split at its first equals sign. Without one the whole line is the name and the
    // value is empty; a second one stays in the value, as "==x" shows below.
    EXPECT_EQ(description->attributes[0], (std::pair<std::string, std::string>{"garbage", ""}));
    EXPECT_EQ(description->attributes[2], (std::pair<std::string, std::string>{"", "=x"}));
    const SdpMedia& media = OneMedia(description);
    // An m line without a value still opens a media, one with an empty m-line.
    EXPECT_EQ(media.mline, "");
    EXPECT_EQ(media.control, "control");  // no colon: the whole value
}

TEST(SdpDescriptionTest, CapsWhatABodyCanMakeUsHold) {
    std::string body;
    for (size_t i = 0; i < kMaxSdpMedias + 10; ++i) body += "m=video " + std::to_string(i) + "\r\n";
    // These lines follow the surplus medias. If a surplus m= line were merely skipped, they would
    // be filed in the last media that was kept, whose list is expected to be empty.
    for (size_t i = 0; i < kMaxSdpAttributes + 10; ++i) body += "a=x\r\n";
    auto description = SdpDescription::Parse(body);
    EXPECT_EQ(description->medias.size(), kMaxSdpMedias);
    EXPECT_TRUE(description->medias.back()->attributes.empty());  // parsing stopped at the cap

    std::string attributes = "m=video 0 RTP/AVP 96\r\n";
    for (size_t i = 0; i < kMaxSdpAttributes + 10; ++i) attributes += "a=x\r\n";
    // Placed after more lines than the list can hold. The attribute limit bounds what is stored,
    // while the media limit above ends the parsing, so a control line this late still has to take
    // effect.
    attributes += "a=control:last\r\n";
    description = SdpDescription::Parse(attributes);
    EXPECT_EQ(OneMedia(description).attributes.size(), kMaxSdpAttributes);
    EXPECT_EQ(OneMedia(description).control, "last");  // still interpreted

    // The blanks alone fill the allowed body size, which puts the audio media beyond it. A parser
    // that read the whole body would find two medias.
    std::string big =
        "m=video 0 RTP/AVP 96\r\na=x" + std::string(kMaxSdpBodyBytes, ' ') + "\r\nm=audio 0 RTP/AVP 0\r\n";
    description = SdpDescription::Parse(big);
    EXPECT_EQ(description->medias.size(), 1u);
}

TEST(SdpDescriptionTest, FindMediaMatchesTheWholeMline) {
    auto description = SdpDescription::Parse("m=video 0 RTP/AVP 96\r\nm=audio 0 RTP/AVP 0\r\n");
    // The result is a plain pointer into the description's own list, so it is valid no longer than
    // the description.
    EXPECT_EQ(description->FindMedia(""), description->medias[0].get());
    EXPECT_EQ(description->FindMedia("audio 0 RTP/AVP 0"), description->medias[1].get());
    // An empty name and "video" both ask for the video media; any other text has to equal a whole
    // m-line. "audio" is just the start of one and finds nothing.
    EXPECT_EQ(description->FindMedia("video"), description->medias[0].get());
    EXPECT_EQ(description->FindMedia("audio"), nullptr);
    // A description without medias gives null, so callers have to check before they use the
    // result.
    EXPECT_EQ(SdpDescription::Parse("v=0\r\n")->FindMedia(""), nullptr);
}

// An audio media is never taken for the video: a camera that describes no video has none.
TEST(SdpDescriptionTest, FindMediaNeverTakesAudioForTheVideo) {
    // Each body tempts a careless choice. The second has an audio media with the dynamic format 96
    // and no rtpmap, which under m=video would be taken as H26x; the third has an application
    // media at 90000, the usual video clock.
    for (const char* body : {"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
                             "m=audio 0 RTP/AVP 96\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000\r\n",
                             "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n"}) {
        SCOPED_TRACE(body);
        auto description = SdpDescription::Parse(body);
        EXPECT_EQ(description->FindMedia(""), nullptr);
        EXPECT_EQ(description->FindMedia("video"), nullptr);
    }
}

// Two cameras' descriptions (fixtures written as they send them) and what is taken from each.
TEST(SdpDescriptionTest, H264CameraThatNamesH265) {
    auto description = SdpDescription::Parse(RecordedBody("camera-h264-named-h265.sdp"));
    const SdpMedia* media = description->FindMedia("");
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media, description->medias.at(0).get());
    // No parameter set was kept, as the two checks below show, so the codec was not settled by
    // looking into one.
    EXPECT_EQ(media->codec, SdpCodec::H264);
    EXPECT_EQ(media->payloadType, 96u);
    EXPECT_EQ(media->clockRate, 90000u);
    EXPECT_TRUE(media->firstParameterSet.empty());
    EXPECT_TRUE(media->moreParameterSets.empty());
    // The value has colons of its own, so the attribute's name must end at the first colon and the
    // rest be kept whole, query included.
    EXPECT_EQ(media->control, "rtsp://127.0.0.1:554/Streaming/Channels/101/trackID=1?transportmode=unicast");
}

TEST(SdpDescriptionTest, VideoWithoutRtpmapAfterTwoAudioMedias) {
    auto description = SdpDescription::Parse(RecordedBody("camera-video-without-rtpmap.sdp"));
    // Fatal because medias[2] is used below. The two audio medias come first, so taking the first
    // media of the list would give the wrong one.
    ASSERT_EQ(description->medias.size(), 3u);
    const SdpMedia* media = description->FindMedia("");
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media, description->medias[2].get());
    EXPECT_EQ(description->FindMedia("video"), media);
    EXPECT_EQ(media->mline, "video 0 RTP/AVP 96");
    // Neither rtpmap nor fmtp says which: the packets will.
    EXPECT_EQ(media->codec, SdpCodec::H26x);
    EXPECT_EQ(media->payloadType, 96u);
    // With no rtpmap to state a clock, a dynamic video format gets 90000.
    EXPECT_EQ(media->clockRate, 90000u);
    EXPECT_EQ(media->control, "rtsp://127.0.0.1:554/live?channel=1&subtype=0&trackID=0");
    // The audio medias keep what they said, the broken c= line filed without effect.
    EXPECT_EQ(description->medias[0]->codec, SdpCodec::Pcmu);
    EXPECT_EQ(description->medias[0]->attributes.at(0), (std::pair<std::string, std::string>{"c", "SM SM 0.0.0.0"}));
}

struct ChoiceCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits or underscores; GoogleTest refuses other names.
    const char* name;
    std::string body;
    size_t media;  // index of the media FindMedia("") picks
    uint32_t payloadType;
    SdpCodec codec;
    size_t parameterSetBytes;  // of the chosen format's first parameter set
};

class MediaChoiceTest : public testing::TestWithParam<ChoiceCase> {};

// There are two choices, first the media and then the format within it. Formats are tried in the
// m-line's order, not that of the rtpmap lines: "96 98" gives 96 although the rtpmap of 98 comes
// first. An unreadable format is passed over if a readable one follows, so "97 96" with MP4V-ES as
// 97 gives 96.
TEST_P(MediaChoiceTest, PicksTheFirstVideoFormatTheProgramReads) {
    const ChoiceCase& c = GetParam();
    auto description = SdpDescription::Parse(c.body);
    const SdpMedia* media = description->FindMedia("");
    ASSERT_NE(media, nullptr);
    // Guards the index below against a wrong number in the table, which would otherwise read past
    // the end of the list.
    ASSERT_LT(c.media, description->medias.size());
    EXPECT_EQ(media, description->medias[c.media].get());
    EXPECT_EQ(description->FindMedia("video"), media);
    EXPECT_EQ(media->payloadType, c.payloadType);
    EXPECT_EQ(media->codec, c.codec);
    // The size alone shows which set was kept. With formats 96 and 98, 14 is the SPS of 96 and 4
    // would be the PPS of 98. In TrailingZeros 24 characters decode to 16 bytes, and losing the
    // two zeros at the end leaves 14. In NoParameterSetsDropped the three pieces before the SPS
    // go, so it moves up to be the first set.
    EXPECT_EQ(media->firstParameterSet.size(), c.parameterSetBytes);
}

// "Z0IAHpWoKA9puAgICBA=" is a 14-byte SPS; "aM48gA==" a 4-byte PPS.
INSTANTIATE_TEST_SUITE_P(
    Sdp, MediaChoiceTest,
    testing::Values(
        ChoiceCase{"AudioBeforeVideo",
                   "v=0\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\n"
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=2\r\n",
                   1, 96, SdpCodec::H264, 0},
        ChoiceCase{"UnreadableFormatFirst",
                   "m=video 0 RTP/AVP 97 96\r\na=rtpmap:97 MP4V-ES/90000\r\na=rtpmap:96 H264/90000\r\n"
                   "a=fmtp:97 config=000001B0\r\na=fmtp:96 "
                   "packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=,aM48gA==\r\n",
                   0, 96, SdpCodec::H264, 14},
        ChoiceCase{"SecondFormatNeverSent",
                   "m=video 0 RTP/AVP 96 98\r\na=rtpmap:98 H264/90000\r\na=rtpmap:96 H264/90000\r\n"
                   "a=fmtp:98 packetization-mode=1;sprop-parameter-sets=aM48gA==\r\n"
                   "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=\r\n",
                   0, 96, SdpCodec::H264, 14},
        ChoiceCase{"LowerCaseCodec", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 h265/90000\r\n", 0, 96, SdpCodec::H265, 0},
        ChoiceCase{"StaticJpeg", "m=audio 0 RTP/AVP 0\r\nm=video 0 RTP/AVP 26\r\n", 1, 26, SdpCodec::Jpeg, 0},
        // No v=, o=, s= or t=, a broken c=, blanks at line ends, the rtpmap after the fmtp and
        // the control, an unusable media line first, and no final line end.
        ChoiceCase{"Lenient",
                   "c=IN IP4\r\nm=\r\nm=video 0 RTP/AVP 96   \r\na=control:stream=0 \r\n"
                   "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=,\r\n"
                   "a=rtpmap:96 H264/90000",
                   1, 96, SdpCodec::H264, 14},
        // Base64 padded with zero bytes: a NAL unit never ends in one.
        ChoiceCase{"TrailingZeros",
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                   "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9puAgICBAAAA==\r\n",
                   0, 96, SdpCodec::H264, 14},
        // Sets that are no SPS or PPS (zeros, a slice header, text that is no Base64) go.
        ChoiceCase{"NoParameterSetsDropped",
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                   "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=AAAA,ZYiE,!!!,Z0IAHpWoKA9puAgICBA=\r\n",
                   0, 96, SdpCodec::H264, 14},
        // Format parameters short enough to live inside their strings, read again while the
        // chosen format's own are added to the attribute list, which then grows.
        ChoiceCase{"ShortFormatParameters",
                   "m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 a=1\r\n"
                   "a=rtpmap:97 H265/90000\r\na=fmtp:97 b=2\r\n",
                   0, 96, SdpCodec::H264, 0},
        ChoiceCase{"EmptyParameterSets",
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 sprop-parameter-sets=\r\n", 0, 96,
                   SdpCodec::H264, 0},
        // The fmtp parameters belong to one codec each and outweigh the rtpmap's name.
        ChoiceCase{"RtpmapH265OverH264Parameters",
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                   "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=,aM48gA==\r\n",
                   0, 96, SdpCodec::H264, 14},
        ChoiceCase{"RtpmapH264OverH265Parameters",
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                   "a=fmtp:96 sprop-vps=QAEMAf8=;sprop-sps=QgEBAWA=;sprop-pps=RAHBcg==\r\n",
                   0, 96, SdpCodec::H265, 0},
        ChoiceCase{"RtpmapAgreesWithParameters",
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 profile-id=1;tx-mode=SRST\r\n", 0, 96,
                   SdpCodec::H265, 0},
        // Parameters of both: the description contradicts itself, the packets tell.
        ChoiceCase{"ParametersOfBoth",
                   "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
                   "a=fmtp:96 packetization-mode=1;sprop-vps=QAEMAf8=;sprop-sps=QgEBAWA=;sprop-pps=RAHBcg==\r\n",
                   0, 96, SdpCodec::H26x, 0},
        // Another format's parameters say nothing about the chosen one.
        ChoiceCase{"OtherFormatsParameters",
                   "m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 H265/90000\r\na=rtpmap:97 H264/90000\r\n"
                   "a=fmtp:97 packetization-mode=1\r\n",
                   0, 96, SdpCodec::H265, 0},
        // A dynamic video format without rtpmap: the fmtp names the codec, else the packets.
        ChoiceCase{
            "NoRtpmapH264Parameters",
            "m=video 0 RTP/AVP 96\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=\r\n", 0,
            96, SdpCodec::H264, 14},
        ChoiceCase{"NoRtpmapH265Parameters", "m=video 0 RTP/AVP 98\r\na=fmtp:98 sprop-vps=QAEMAf8=\r\n", 0, 98,
                   SdpCodec::H265, 0},
        ChoiceCase{"NoRtpmapNoParameters", "m=audio 0 RTP/AVP 0\r\nm=video 0 RTP/AVP 96\r\n", 1, 96, SdpCodec::H26x, 0},
        ChoiceCase{
            "NoRtpmapParametersKeptForThePackets",
            "m=video 0 RTP/AVP 96\r\na=fmtp:96 x=1\r\na=fmtp:96 y=2;sprop-parameter-sets=Z0IAHpWoKA9puAgICBA=\r\n", 0,
            96, SdpCodec::H264, 14},
        // A video whose format the program cannot read is still the video, never the audio.
        ChoiceCase{
            "UnreadableVideoAfterAudio",
            "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\nm=video 0 RTP/AVP 97\r\na=rtpmap:97 MP4V-ES/90000\r\n", 1,
            97, SdpCodec::Other, 0}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

}  // namespace
