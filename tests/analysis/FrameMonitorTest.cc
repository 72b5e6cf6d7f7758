#include "analysis/FrameMonitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "analysis/CapturedOutput.h"
#include "analysis/MediaDecoder.h"
#include "rtp/DecodedFrame.h"
#include "rtp/MediaFrame.h"
#include "rtp/VideoFrameH26x.h"

using rtp_debug::FrameMonitor;
using rtp_debug::NalSummary;

namespace {

// Monotonic 1000.000 s is 2020-07-06 13:05:09.042 UTC.
constexpr timespec kOffset{1594040709 - 1000, 42000000};

timespec Ms(int64_t ms) {
    return timespec{time_t(1000 + ms / 1000), long(ms % 1000) * 1000000};
}

std::unique_ptr<MediaFrame> Frame(int64_t captureMs, int64_t receiveMs, size_t size = 0) {
    auto frame = std::make_unique<MediaFrame>(0);
    frame->captureTime = Ms(captureMs);
    frame->receiveTime = Ms(receiveMs);
    std::vector<uint8_t> bytes(size, 0x55);
    if (size > 0) frame->Append(bytes.data(), bytes.size());
    return frame;
}

class CountingDecoder : public MediaDecoder {
public:
    std::unique_ptr<DecodedFrame> Decode(const MediaFrame& frame) override {
        ++calls;
        return nullptr;
    }
    int calls = 0;
};

class FrameMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { UseUtc(); }

    std::string Line(const MediaFrame& frame, const NalSummary* nals = nullptr) {
        monitor.PrintLine(out.Stream(), frame, nals, kOffset, &decoder);
        monitor.Advance(frame);
        return out.Take();
    }

    CapturedOutput out;
    FrameMonitor monitor;
    CountingDecoder decoder;
};

TEST_F(FrameMonitorTest, LegendIsTheFixedBlockOf413Bytes) {
    EXPECT_EQ(FrameMonitor::kLegend.size(), 413u);
    FrameMonitor::PrintLegend(out.Stream());
    EXPECT_EQ(out.Text(), std::string(FrameMonitor::kLegend) +
                              "Frame #    Time                    Receive dt Capture dt ADT        Size\n"
                              "========== ======================= ========== ========== ========== ======\n");
}

TEST_F(FrameMonitorTest, FirstFrameHasNumberZeroAndNoIntervals) {
    EXPECT_EQ(Line(*Frame(0, 7, 1234)), "0000000000 2020-07-06 13:05:09.042      0.000      0.000      0.000   1234\n");
    EXPECT_EQ(monitor.FrameCount(), 1u);
}

TEST_F(FrameMonitorTest, LateDeliveryAddsToTheAccumulatedDelta) {
    Line(*Frame(0, 10));
    // Captured 40 ms after the first, delivered 45 ms after it: 5 ms late.
    EXPECT_EQ(Line(*Frame(40, 55)), "0000000001 2020-07-06 13:05:09.082     45.000     40.000      5.000      0\n");
    // On time again: the offset stays.
    EXPECT_EQ(Line(*Frame(80, 95)), "0000000002 2020-07-06 13:05:09.122     40.000     40.000      5.000      0\n");
    // Early: made up.
    EXPECT_EQ(Line(*Frame(120, 130)), "0000000003 2020-07-06 13:05:09.162     35.000     40.000      0.000      0\n");
    EXPECT_EQ(decoder.calls, 0) << "only H.26x access units are decoded";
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
    };
    int64_t ms = 0;
    for (const Case& c : cases) {
        std::string line = Line(*Frame(ms, ms, 10), &c.nals);
        ms += 40;
        ASSERT_GE(line.size(), 75u);
        EXPECT_EQ(line.substr(74), std::string(c.suffix) + "\n") << line;
    }
    EXPECT_EQ(decoder.calls, 6);
}

TEST_F(FrameMonitorTest, AccessUnitFlagsGiveTheNalPartAndOnlyUnitsWithNalsAreDecoded) {
    VideoFrameH26x key(0);
    key.captureTime = key.receiveTime = Ms(0);
    key.noNalUnits = false;
    key.hasIdr = key.hasSps = key.hasPps = true;
    monitor.PrintLine(out.Stream(), key, kOffset, &decoder);
    monitor.Advance(key);
    EXPECT_EQ(out.Take().substr(74), " IDR SPS PPS\n");

    VideoFrameH26x empty(0);
    empty.captureTime = empty.receiveTime = Ms(40);
    monitor.PrintLine(out.Stream(), empty, kOffset, &decoder);
    monitor.Advance(empty);
    EXPECT_EQ(out.Take().substr(74), "\n") << "no accepted NAL unit: no NAL part";

    VideoFrameH26x next(0);
    next.captureTime = next.receiveTime = Ms(80);
    next.noNalUnits = false;
    next.hasNonIdrSlice = true;
    monitor.PrintLine(out.Stream(), next, kOffset, &decoder);
    EXPECT_EQ(out.Take().substr(74), " 1\n");
    EXPECT_EQ(decoder.calls, 2);
}

TEST_F(FrameMonitorTest, FrameWithoutNalPartEndsAfterTheSize) {
    auto frame = Frame(0, 0, 4);
    frame->kind = FrameKind::Jpeg;
    EXPECT_EQ(Line(*frame), "0000000000 2020-07-06 13:05:09.042      0.000      0.000      0.000      4\n");
}

TEST_F(FrameMonitorTest, FrameNumberIsZeroPaddedToTenDigits) {
    for (int i = 0; i < 12; ++i) monitor.Advance(*Frame(0, 0));
    EXPECT_EQ(Line(*Frame(0, 0)).substr(0, 11), "0000000012 ");
}

}  // namespace
