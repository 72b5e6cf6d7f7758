// How the test camera packs H.264 and H.265: aggregation, parameter sets, markers.
// Checked from the outside with libcurl: other end-to-end tests rely on the camera.

#include <gtest/gtest.h>

#include "e2e/TestCamSupport.h"

namespace {

using namespace testcam_test;

TEST_F(TestCamTest, AggregateModesPackParameterSetsAndKeyFrameSlices) {
    struct Case {
        const char* mode;
        bool parameterSetsAggregated;  // in one STAP-A / AP
        bool keyFrameAggregated;       // the IDR slice in that same packet, not fragmented
    };
    const Case cases[] = {{"none", false, false}, {"params", true, false}, {"all", true, true}};
    for (const Case& c : cases) {
        TestCam cam({"--aggregate", c.mode});
        for (const auto& [codec, name] : {std::pair{Codec::H264, "h264"}, std::pair{Codec::H265, "h265"}}) {
            SCOPED_TRACE(std::string(c.mode) + " " + name);
            RtspClient client(
                cam.RtspUrl(std::string("videocodec=") + name + "&resolution=320x240&videokeyframeinterval=5"));
            // A fatal failure inside Start returns only from Start; this macro ends the test too,
            // so the checks below never run on a stream that did not start.
            ASSERT_NO_FATAL_FAILURE(client.Start());
            ASSERT_TRUE(client.ReceiveUntil([&] { return KeyFrames(client.Rtp(), codec) >= 2; }));
            for (const Picture& picture : Pictures(client.Rtp(), codec)) {
                // Only IDR pictures are judged, since the three flags describe how a key frame and
                // its parameter sets travel.
                if (!picture.Has([&](int t) { return IsIdrSlice(t, codec); })) continue;
                bool parameterSetsTogether = false;
                bool idrAggregated = false;
                bool idrFragmented = false;
                for (const auto& [packet, units] : picture.packets) {
                    if (units.aggregated) {
                        // A set counts distinct types, so a repeated SPS cannot stand in for a
                        // missing PPS. H.264 needs two types (SPS, PPS), H.265 three (VPS as
                        // well).
                        std::set<int> sets;
                        std::copy_if(units.types.begin(), units.types.end(), std::inserter(sets, sets.end()),
                                     [&](int t) { return IsParameterSet(t, codec); });
                        const bool allSets = sets.size() == (codec == Codec::H265 ? 3u : 2u);
                        parameterSetsTogether |= allSets;
                        // The IDR slice counts as aggregated only when the same packet also holds
                        // the full parameter sets.
                        idrAggregated |= allSets && std::any_of(units.types.begin(), units.types.end(),
                                                                [&](int t) { return IsIdrSlice(t, codec); });
                    }
                    // An IDR slice sent whole in a packet of its own sets neither IDR flag, so
                    // modes none and params pass only if the slice is really fragmented.
                    idrFragmented |= units.fragment && units.fragmentStart && IsIdrSlice(units.types[0], codec);
                }
                EXPECT_EQ(parameterSetsTogether, c.parameterSetsAggregated) << "picture " << picture.timestamp;
                EXPECT_EQ(idrAggregated, c.keyFrameAggregated) << "picture " << picture.timestamp;
                EXPECT_EQ(idrFragmented, !c.keyFrameAggregated) << "picture " << picture.timestamp;
            }
        }
    }
}

// Low-latency H.265 as cameras send it: one slice per picture, an IDR picture every
// videokeyframeinterval pictures, VPS, SPS and PPS in band before each and in the SDP.
TEST_F(TestCamTest, ServesH265WithParameterSetsBeforeEveryIdr) {
    // Must equal videokeyframeinterval in the URL below; the spacing check at the end compares
    // against it.
    constexpr int kKeyFrameInterval = 5;
    TestCam cam;
    RtspClient client(cam.RtspUrl("videocodec=h265&resolution=320x240&fps=25&videokeyframeinterval=5"));
    ASSERT_NO_FATAL_FAILURE(client.Start());
    const std::string& sdp = client.Sdp();
    EXPECT_NE(sdp.find("m=video 0 RTP/AVP 96"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=rtpmap:96 H265/90000"), std::string::npos) << sdp;
    for (const char* field : {"sprop-vps=", "sprop-sps=", "sprop-pps="})
        EXPECT_NE(sdp.find(field), std::string::npos) << field << "\n" << sdp;

    ASSERT_TRUE(client.ReceiveUntil([&] { return KeyFrames(client.Rtp(), Codec::H265) >= 3; }));
    const auto pictures = Pictures(client.Rtp(), Codec::H265);
    std::vector<size_t> idr;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const Picture& picture = pictures[i];
        ASSERT_EQ(picture.packets.front().first->payloadType, 96);
        // At 25 fps on the 90000 Hz clock one picture lasts 90000 / 25 = 3600 ticks. The
        // subtraction is unsigned, so it also holds when the time stamp wraps past 32 bits.
        if (i > 0) {
            EXPECT_EQ(picture.timestamp - pictures[i - 1].timestamp, 3600u);
        }
        int slices = 0;
        for (const auto& [packet, units] : picture.packets) {
            // Every fragment repeats its slice's type, so only the starting one is counted: a
            // slice cut into a start, a middle and an end piece adds 1, not 3.
            for (int type : units.types)
                slices += IsSlice(type, Codec::H265) && (!units.fragment || units.fragmentStart);
        }
        EXPECT_EQ(slices, 1) << "picture " << i;
        if (picture.Has([](int t) { return IsIdrSlice(t, Codec::H265); })) {
            idr.push_back(i);
            for (int set : {nal::kH265Vps, nal::kH265Sps, nal::kH265Pps})
                EXPECT_TRUE(picture.Has([set](int t) { return t == set; })) << "IDR picture " << i << " lacks " << set;
        }
    }
    // With fewer than two IDR pictures the loop below would compare nothing and pass.
    ASSERT_GE(idr.size(), 2u);
    // The indices count pictures, so IDR pictures at 4, 9 and 14 give gaps of 5.
    for (size_t i = 1; i < idr.size(); ++i) EXPECT_EQ(idr[i] - idr[i - 1], static_cast<size_t>(kKeyFrameInterval));
}

// Every packet that holds only parameter sets, SEI or delimiters carries the marker bit with the
// switch and never without it; the last packet of each picture carries it either way.
TEST_F(TestCamTest, MarkerOnParamsMarksPacketsWithoutPictureData) {
    for (bool marking : {false, true}) {
        // Both branches spell out the vector type because a bare braced list cannot be an operand
        // of the conditional operator.
        TestCam cam(marking ? std::vector<std::string>{"--marker-on-params"} : std::vector<std::string>{});
        for (const auto& [codec, name] : {std::pair{Codec::H264, "h264"}, std::pair{Codec::H265, "h265"}}) {
            SCOPED_TRACE(std::string(marking ? "marking " : "plain ") + name);
            RtspClient client(
                cam.RtspUrl(std::string("videocodec=") + name + "&resolution=320x240&videokeyframeinterval=5"));
            ASSERT_NO_FATAL_FAILURE(client.Start());
            ASSERT_TRUE(client.ReceiveUntil([&] { return KeyFrames(client.Rtp(), codec) >= 2; }));
            int nonPicturePackets = 0;
            for (const Picture& picture : Pictures(client.Rtp(), codec)) {
                for (size_t i = 0; i < picture.packets.size(); ++i) {
                    const auto& [packet, units] = picture.packets[i];
                    // All units must be non-picture ones: a packet that aggregates parameter sets
                    // with a slice counts as picture data and follows the last-packet rule.
                    const bool nonPicture = std::all_of(units.types.begin(), units.types.end(),
                                                        [&](int t) { return IsNonPicture(t, codec); });
                    nonPicturePackets += nonPicture;
                    const bool last = i + 1 == picture.packets.size();
                    // Packets without picture data follow the switch; the others carry the marker
                    // only at the end of their picture.
                    EXPECT_EQ(packet->marker, nonPicture ? marking : last) << "packet " << packet->sequence;
                }
            }
            // Makes sure the marker rule for parameter set packets was exercised, not just the one
            // for slices.
            EXPECT_GE(nonPicturePackets, 2);
        }
    }
}

}  // namespace
