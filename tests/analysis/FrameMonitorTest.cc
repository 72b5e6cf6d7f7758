#include "analysis/FrameMonitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "analysis/CapturedOutput.h"
#include "rtp/MediaFrame.h"
#include "rtp/VideoFrameH265.h"
#include "rtp/VideoFrameH26x.h"

using rtp_debug::FrameMonitor;
using rtp_debug::NalSummary;

namespace {

// Monotonic 1000.000 s is 2020-07-06 13:05:09.042 UTC.
constexpr timespec kOffset{1594040709 - 1000, 42000000};

timespec Ms(int64_t ms) { return timespec{time_t(1000 + ms / 1000), long(ms % 1000) * 1000000}; }

std::unique_ptr<MediaFrame> Frame(int64_t captureMs, int64_t receiveMs, size_t size = 0) {
    auto frame = std::make_unique<MediaFrame>(0);
    frame->captureTime = Ms(captureMs);
    frame->receiveTime = Ms(receiveMs);
    std::vector<uint8_t> bytes(size, 0x55);
    if (size > 0) frame->Append(bytes.data(), bytes.size());
    return frame;
}

class FrameMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { UseUtc(); }

    std::string Line(const MediaFrame& frame, const NalSummary* nals = nullptr) {
        decodable += monitor.PrintLine(out.Stream(), frame, nals, kOffset);
        monitor.Advance(frame);
        return out.Take();
    }
    /// The NAL part of the line of an access unit, the flags read from the frame.
    std::string NalPart(const VideoFrameH26x& frame) {
        decodable += monitor.PrintLine(out.Stream(), frame, kOffset);
        monitor.Advance(frame);
        return out.Take().substr(74);
    }

    CapturedOutput out;
    FrameMonitor monitor;
    int decodable = 0;  // lines that said their frame is worth decoding
};

TEST_F(FrameMonitorTest, LegendIsTheFixedBlockOf970Bytes) {
    EXPECT_EQ(FrameMonitor::kLegend.size(), 970u);
    EXPECT_NE(FrameMonitor::kLegend.find("NAL units\tH.26x: the NAL units in the frame (IDR VPS SPS PPS SEI)"),
              std::string_view::npos)
        << "the column after Size is named";
    FrameMonitor::PrintLegend(out.Stream());
    EXPECT_EQ(out.Text(), std::string(FrameMonitor::kLegend) +
                              "Frame #    Time                    Receive dt Capture dt ADT        Size\n"
                              "========== ======================= ========== ========== ========== ======\n");
}

TEST_F(FrameMonitorTest, FirstFrameHasNumberZeroAndNoIntervals) {
    EXPECT_EQ(Line(*Frame(0, 7, 1234)), "0000000000 2020-07-06 13:05:09.042      0.000      0.000      0.000   1234\n");
    EXPECT_EQ(monitor.FrameCount(), 1u);
}

// Under --tag every line starts with the job and its address; the rest stays as without it.
TEST_F(FrameMonitorTest, TagStartsEveryLine) {
    monitor.SetTag("[3 10.0.0.3] ");
    const NalSummary key{.idr = true, .sps = true, .pps = true};
    EXPECT_EQ(Line(*Frame(0, 7, 1234), &key),
              "[3 10.0.0.3] 0000000000 2020-07-06 13:05:09.042      0.000      0.000      0.000   1234 IDR SPS PPS\n");
    const NalSummary next{};
    EXPECT_EQ(Line(*Frame(40, 47, 20), &next),
              "[3 10.0.0.3] 0000000001 2020-07-06 13:05:09.082     40.000     40.000      0.000     20 1\n");
    EXPECT_EQ(Line(*Frame(80, 87, 20)),
              "[3 10.0.0.3] 0000000002 2020-07-06 13:05:09.122     40.000     40.000      0.000     20\n");
}

TEST_F(FrameMonitorTest, LateDeliveryAddsToTheAccumulatedDelta) {
    Line(*Frame(0, 10));
    // Captured 40 ms after the first, delivered 45 ms after it: 5 ms late.
    EXPECT_EQ(Line(*Frame(40, 55)), "0000000001 2020-07-06 13:05:09.082     45.000     40.000      5.000      0\n");
    // On time again: the offset stays.
    EXPECT_EQ(Line(*Frame(80, 95)), "0000000002 2020-07-06 13:05:09.122     40.000     40.000      5.000      0\n");
    // Early: made up.
    EXPECT_EQ(Line(*Frame(120, 130)), "0000000003 2020-07-06 13:05:09.162     35.000     40.000      0.000      0\n");
    EXPECT_EQ(decodable, 0) << "only H.26x access units are decoded";
}

TEST_F(FrameMonitorTest, FrameWithoutCaptureTimeShowsWhenItArrived) {
    auto frame = Frame(0, 500);
    frame->captureTime = {};
    EXPECT_EQ(Line(*frame), "0000000000 2020-07-06 13:05:09.542      0.000      0.000      0.000      0\n");
}

TEST_F(FrameMonitorTest, NalPartNamesUnitsInOrderAndCountsFromTheLastIdr) {
    struct Case {
        NalSummary nals;
        const char* suffix;
    };
    const Case cases[] = {
        {{.idr = true, .sps = true, .pps = true, .sei = true}, " IDR SPS PPS SEI"},
        {{}, " 1"},
        {{.sei = true}, " SEI 2"},
        {{.idr = true}, " IDR"},
        {{.idr = true}, " IDR"},
        {{.sps = true, .pps = true}, " SPS PPS 1"},
        {{.idr = true, .vps = true, .sps = true, .pps = true}, " IDR VPS SPS PPS"},
    };
    int64_t ms = 0;
    for (const Case& c : cases) {
        std::string line = Line(*Frame(ms, ms, 10), &c.nals);
        ms += 40;
        ASSERT_GE(line.size(), 75u);
        EXPECT_EQ(line.substr(74), std::string(c.suffix) + "\n") << line;
    }
    EXPECT_EQ(decodable, 7);
}

TEST_F(FrameMonitorTest, AccessUnitFlagsGiveTheNalPartAndOnlyUnitsWithNalsAreDecoded) {
    VideoFrameH26x key(0);
    key.captureTime = key.receiveTime = Ms(0);
    key.noNalUnits = false;
    key.hasIdr = key.hasSps = key.hasPps = true;
    EXPECT_EQ(NalPart(key), " IDR SPS PPS\n");

    VideoFrameH26x empty(0);
    empty.captureTime = empty.receiveTime = Ms(40);
    EXPECT_EQ(NalPart(empty), "\n") << "no accepted NAL unit: no NAL part";

    VideoFrameH26x next(0);
    next.captureTime = next.receiveTime = Ms(80);
    next.noNalUnits = false;
    next.hasNonIdrSlice = true;
    EXPECT_EQ(NalPart(next), " 1\n");
    EXPECT_EQ(decodable, 2);
}

// The flags as the H.265 depacketizer sets them from real NAL unit headers.
TEST_F(FrameMonitorTest, H265AccessUnitsNameTheirUnitsLikeH264Ones) {
    const std::vector<std::vector<uint8_t>> keyUnits = {
        {0x40, 0x01, 0x0C},  // VPS
        {0x42, 0x01, 0x01},  // SPS
        {0x44, 0x01, 0xC1},  // PPS
        {0x4E, 0x01, 0x05},  // prefix SEI
        {0x26, 0x01, 0xAF},  // IDR_W_RADL
    };
    VideoFrameH265 key(0);
    for (const auto& unit : keyUnits) key.Append(unit);
    EXPECT_EQ(NalPart(key), " IDR VPS SPS PPS SEI\n");

    VideoFrameH265 trail(0);
    trail.Append(std::vector<uint8_t>{0x02, 0x01, 0xD0});  // TRAIL_R
    EXPECT_EQ(NalPart(trail), " 1\n");

    VideoFrameH265 cra(0);
    cra.Append(std::vector<uint8_t>{0x2A, 0x01, 0xAC});  // CRA
    EXPECT_EQ(NalPart(cra), " IDR\n");
    EXPECT_EQ(decodable, 3);
}

TEST_F(FrameMonitorTest, FrameWithoutNalPartEndsAfterTheSize) {
    auto frame = Frame(0, 0, 4);
    frame->kind = FrameKind::Generic;
    EXPECT_EQ(Line(*frame), "0000000000 2020-07-06 13:05:09.042      0.000      0.000      0.000      4\n");
}

// Every JPEG image decodes on its own: each line marks it as a key frame, none counts frames
// since one, and each is worth decoding.
TEST_F(FrameMonitorTest, EveryJpegIsAKeyFrame) {
    for (int i = 0; i < 2; ++i) {
        auto frame = Frame(0, 0, 4);
        frame->kind = FrameKind::Jpeg;
        EXPECT_TRUE(monitor.PrintLine(out.Stream(), *frame, kOffset));
        monitor.Advance(*frame);
        EXPECT_EQ(out.Take().substr(74), " IDR\n");
    }
}

TEST_F(FrameMonitorTest, FrameNumberIsZeroPaddedToTenDigits) {
    for (int i = 0; i < 12; ++i) monitor.Advance(*Frame(0, 0));
    EXPECT_EQ(Line(*Frame(0, 0)).substr(0, 11), "0000000012 ");
}

}  // namespace
