// The packet path over traffic recorded from the local test camera (tools/record-rtp-fixture):
// a key frame with in-band SPS, PPS and SEI, FU-A fragments, access unit delimiters and
// non-IDR pictures, first in order, then disturbed as a network disturbs it.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/VideoDecoder.h"
#include "rtp/ByteReader.h"
#include "rtp/DecodedFrame.h"
#include "rtp/RtpFixtures.h"
#include "rtp/RtpH264Parser.h"
#include "rtp/RtpPayloadTable.h"
#include "rtp/VideoFrameH26x.h"

namespace {

using namespace rtp_test;

constexpr const char* kFixture = "/tests/data/rtp/testcam-h264-160x120.txt";
constexpr int32_t kPt = 96;

struct Recording {
    std::vector<std::string> parameterSets;  // decoded sprop-parameter-sets, SPS first
    std::vector<Bytes> packets;
};

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Lines: comments (#), one "sprop-parameter-sets HEX..." line, then one packet per line in hex.
Recording Load() {
    Recording r;
    std::ifstream in(std::string(VIDSONDE_SOURCE_DIR) + kFixture);
    EXPECT_TRUE(in.good()) << kFixture;
    const std::string spropKey = "sprop-parameter-sets";
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.starts_with(spropKey)) {
            std::istringstream sets(line.substr(spropKey.size()));
            for (std::string hex; sets >> hex;) {
                Bytes set = FromHex(hex);
                r.parameterSets.emplace_back(set.begin(), set.end());
            }
            continue;
        }
        r.packets.push_back(FromHex(line));
    }
    return r;
}

bool Marker(const Bytes& packet) { return BuildRtpPacket(packet)->Marker(); }

struct Outcome {
    std::vector<std::unique_ptr<MediaFrame>> frames;
    std::vector<Bytes> payloads;
    StreamStatistics stats;
    std::vector<int> events;
};

// As a session delivers them: descriptor per packet, dispatch by payload type.
Outcome Play(const Recording& r, const std::vector<Bytes>& packets) {
    std::vector<std::string> more(r.parameterSets.begin() + 1, r.parameterSets.end());
    RtpH264Parser parser(kPt, 90000, r.parameterSets.front(), more);
    RecordingSink sink;
    parser.owner = &sink;
    RtpPayloadTable table;
    table.AddParser(kPt, &parser);
    for (const Bytes& bytes : packets) {
        auto packet = BuildRtpPacket(bytes);
        EXPECT_TRUE(packet);
        if (packet) {
            EXPECT_TRUE(table.DispatchPacket(*packet));
        }
    }
    std::vector<Bytes> payloads = sink.Payloads();
    return Outcome{std::move(sink.frames), std::move(payloads), *parser.Statistics(), sink.events};
}

const VideoFrameH26x& H26x(const std::unique_ptr<MediaFrame>& frame) {
    return static_cast<const VideoFrameH26x&>(*frame);
}

/// Index of the first FU-A start fragment of a non-IDR slice: the packet after it is of the
/// same picture, so disturbing either breaks exactly that picture.
size_t FirstNonIdrFragmentStart(const std::vector<Bytes>& packets) {
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
        ByteReader payload(BuildRtpPacket(packets[i])->Payload());
        uint8_t indicator = 0, header = 0;
        // FU-A (28) whose header has the start bit and NAL type 1.
        if (payload.ReadU8(indicator) && payload.ReadU8(header) && (indicator & 0x1F) == 28 && header == 0x81) return i;
    }
    ADD_FAILURE() << "no fragmented non-IDR slice in " << kFixture;
    return 0;
}

/// Number of the picture (counted by markers) that packet `index` belongs to.
size_t PictureOf(const std::vector<Bytes>& packets, size_t index) {
    return size_t(std::count_if(packets.begin(), packets.begin() + index, Marker));
}

TEST(RecordedStreamTest, InOrderEveryPictureIsOneFrame) {
    Recording r = Load();
    ASSERT_EQ(r.parameterSets.size(), 2u);
    ASSERT_GE(r.packets.size(), 20u);
    ASSERT_TRUE(Marker(r.packets.back()));
    size_t pictures = size_t(std::count_if(r.packets.begin(), r.packets.end(), Marker));

    Outcome run = Play(r, r.packets);
    ASSERT_EQ(run.frames.size(), pictures);
    EXPECT_EQ(run.stats.frames, pictures);
    EXPECT_EQ(run.stats.packets, r.packets.size());
    EXPECT_EQ(run.stats.lostPackets, 0u);
    EXPECT_EQ(run.stats.brokenFrames, 0u);
    EXPECT_TRUE(run.events.empty());

    Bytes sets;
    for (const std::string& set : r.parameterSets) {
        sets.insert(sets.end(), {0, 0, 0, 1});
        sets.insert(sets.end(), set.begin(), set.end());
    }
    const Bytes& key = run.payloads.front();
    ASSERT_GT(key.size(), sets.size());
    EXPECT_EQ(Bytes(key.begin(), key.begin() + 5), (Bytes{0, 0, 0, 1, 0x67}));
    EXPECT_EQ(Bytes(key.begin(), key.begin() + sets.size()), sets);
    const VideoFrameH26x& first = H26x(run.frames.front());
    EXPECT_TRUE(first.hasIdr && first.hasSps && first.hasPps);
    EXPECT_TRUE(first.keyFrame);
    for (size_t f = 1; f < run.frames.size(); ++f) {
        const VideoFrameH26x& later = H26x(run.frames[f]);
        EXPECT_FALSE(later.hasIdr) << "frame " << f;
        EXPECT_TRUE(later.hasNonIdrSlice) << "frame " << f;
        EXPECT_FALSE(later.keyFrame) << "frame " << f;
    }
}

TEST(RecordedStreamTest, RecordedFramesDecodeToPictures) {
    Recording r = Load();
    Outcome run = Play(r, r.packets);
    VideoDecoder decoder;
    if (!decoder.Ready()) GTEST_SKIP() << "no H.264 decoder in libavcodec";
    int pictures = 0;
    for (const auto& frame : run.frames) {
        DecodeResult decoded = decoder.Decode(*frame);
        EXPECT_FALSE(decoded.rejected);
        if (!decoded.picture || decoded.picture->Picture()->width == 0) continue;
        EXPECT_EQ(decoded.picture->Picture()->width, 160);
        EXPECT_EQ(decoded.picture->Picture()->height, 120);
        ++pictures;
    }
    EXPECT_GE(pictures, 1);
}

// Metamorphic cases: the recorded packets disturbed; each disturbance touches the packets
// at `i` and `i + 1`, a fragment start of a non-IDR picture and the packet after it.
struct DisturbanceCase {
    const char* name;
    std::function<void(std::vector<Bytes>&, size_t i)> disturb;
    bool pictureLost;
    uint64_t lostPackets;
    uint64_t brokenFrames;
    int extraPackets;
};

class RecordedStreamDisturbanceTest : public testing::TestWithParam<DisturbanceCase> {};

TEST_P(RecordedStreamDisturbanceTest, FramesAndCountersAsExpected) {
    const DisturbanceCase& c = GetParam();
    Recording r = Load();
    Outcome reference = Play(r, r.packets);
    size_t i = FirstNonIdrFragmentStart(r.packets);
    ASSERT_GT(i, 0u);
    size_t picture = PictureOf(r.packets, i);

    auto disturbed = r.packets;
    c.disturb(disturbed, i);
    Outcome run = Play(r, disturbed);

    std::vector<Bytes> expected = reference.payloads;
    if (c.pictureLost) expected.erase(expected.begin() + picture);
    EXPECT_EQ(run.payloads, expected);
    EXPECT_EQ(run.stats.lostPackets, c.lostPackets);
    EXPECT_EQ(run.stats.brokenFrames, c.brokenFrames);
    EXPECT_EQ(run.stats.frames, expected.size());
    EXPECT_EQ(run.stats.packets, r.packets.size() + c.extraPackets);
    EXPECT_EQ(run.stats.packets + run.stats.duplicatePackets, disturbed.size());
    EXPECT_EQ(run.events.size(), c.brokenFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordedStreamDisturbanceTest,
    testing::Values(
        // The late packet fills the gap its successor revealed: nothing lost, the picture broken.
        DisturbanceCase{"SwappedPair", [](auto& p, size_t i) { std::swap(p[i], p[i + 1]); }, true, 0, 1, 0},
        DisturbanceCase{"Duplicate", [](auto& p, size_t i) { p.insert(p.begin() + i + 1, p[i]); }, false, 0, 0, 0},
        DisturbanceCase{"Dropped", [](auto& p, size_t i) { p.erase(p.begin() + i); }, true, 1, 1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
