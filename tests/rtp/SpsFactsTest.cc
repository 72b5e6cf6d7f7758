// Facts of sequence parameter sets: from the streams encoders here write, against what
// libavcodec decodes from them and the rates the encoders were asked for; and from units written
// by hand for every branch of the walk that those encoders never take.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rtp/BitWriter.h"
#include "rtp/DecodedFixture.h"
#include "rtp/EncodedStream.h"
#include "rtp/SpsFacts.h"

namespace {

using rtp_test::AnnexB;
using rtp_test::BitWriter;
using Bytes = std::vector<uint8_t>;

bool HasEmulationPrevention(const Bytes& nal) {
    for (size_t i = 2; i < nal.size(); ++i) {
        if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] == 3) return true;
    }
    return false;
}

Bytes FirstSps(H26xCodec codec, const Bytes& unit) {
    for (const Bytes& nal : rtp_test::SplitNalUnits(unit)) {
        const uint8_t type = codec == H26xCodec::H265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
        if (type == (codec == H26xCodec::H265 ? 33 : 7)) return nal;
    }
    return {};
}

/// Every cut of `nal` either gives nothing or the facts of the whole unit, with the frame rate
/// left out or right; once a cut gives the rate, every longer one does.
void ExpectCutsNeverLie(H26xCodec codec, const Bytes& nal) {
    const auto whole = ReadSpsFacts(codec, nal);
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(whole->frameRate.has_value());
    bool rateSeen = false;
    for (size_t length = 0; length < nal.size(); ++length) {
        // A copy, so that a read past the cut is caught by the sanitizer build.
        const Bytes cut(nal.begin(), nal.begin() + long(length));
        const auto facts = ReadSpsFacts(codec, cut);
        if (!facts) {
            EXPECT_FALSE(rateSeen) << "cut at " << length;
            continue;
        }
        EXPECT_EQ(facts->size, whole->size) << "cut at " << length;
        EXPECT_EQ(facts->profile, whole->profile) << "cut at " << length;
        EXPECT_EQ(facts->level, whole->level) << "cut at " << length;
        if (facts->frameRate) {
            EXPECT_EQ(*facts->frameRate, *whole->frameRate) << "cut at " << length;
            rateSeen = true;
        } else {
            EXPECT_FALSE(rateSeen) << "cut at " << length;
        }
    }
}

struct Fixture {
    H26xCodec codec;
    const char* path;
    double rate;      // what the encoder was asked for
    bool unitsOfOne;  // num_units_in_tick 1: its 31 zero bits put 00 00 03 into the SPS
};

const Fixture kFixtures[] = {
    {H26xCodec::H264, "tests/data/h264/ball-main-bframes-25fps.h264", 25.0, true},
    {H26xCodec::H264, "tests/data/h264/ball-high-bframes-29.97fps.h264", 30000.0 / 1001, false},
    {H26xCodec::H265, "tests/data/h265/ball-bframes-25fps.h265", 25.0, true},
    {H26xCodec::H265, "tests/data/h265/ball-bframes-15fps.h265", 15.0, true},
};

TEST(SpsFactsTest, RealStreamsMatchTheDecoderAndTheEncoderSettings) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.path);
        const rtp_test::DecodedFixture decoded = rtp_test::DecodeFixture(f.codec, f.path);
        ASSERT_FALSE(decoded.units.empty());
        const auto facts = AccessUnitSpsFacts(f.codec, decoded.units[0]);
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->size, (PictureSize{uint32_t(decoded.width), uint32_t(decoded.height)}));
        // libavcodec adds the H.264 constraint flags above the profile_idc byte.
        EXPECT_EQ(facts->profile, uint32_t(decoded.profile & 0xFF));
        EXPECT_EQ(facts->level, uint32_t(decoded.level));
        ASSERT_TRUE(facts->frameRate.has_value());
        EXPECT_DOUBLE_EQ(*facts->frameRate, f.rate);
        EXPECT_DOUBLE_EQ(*facts->frameRate, av_q2d(decoded.frameRate));
        const Bytes sps = FirstSps(f.codec, decoded.units[0]);
        EXPECT_EQ(HasEmulationPrevention(sps), f.unitsOfOne);
        ExpectCutsNeverLie(f.codec, sps);
    }
}

TEST(SpsFactsTest, ProfilesOfTheFixtures) {
    // Named by the encoder settings, independent of libavcodec: main 77, high 100; H.265 Main 1.
    const std::pair<const Fixture*, uint32_t> cases[] = {
        {&kFixtures[0], 77}, {&kFixtures[1], 100}, {&kFixtures[2], 1}, {&kFixtures[3], 1}};
    for (const auto& [f, profile] : cases) {
        const auto facts = AccessUnitSpsFacts(f->codec, rtp_test::DecodeFixture(f->codec, f->path).units.at(0));
        ASSERT_TRUE(facts.has_value()) << f->path;
        EXPECT_EQ(facts->profile, profile) << f->path;
    }
}

// The four VUI fields both codecs start with, every one present when `all`.
void WriteVuiPictureInfo(BitWriter& w, bool all) {
    if (!all) {
        w.Flag(false).Flag(false).Flag(false).Flag(false);
        return;
    }
    w.Flag(true).Bits(8, 255).Bits(16, 4).Bits(16, 3);                  // aspect ratio with SAR
    w.Flag(true).Flag(true);                                            // overscan
    w.Flag(true).Bits(3, 5).Flag(false).Flag(true).Bits(24, 0x010101);  // video signal type
    w.Flag(true).Ue(1).Ue(1);                                           // chroma sample location
}

struct Timing {
    uint32_t units;
    uint32_t scale;
};

struct H264Sps {
    uint32_t profile = 66;
    bool scalingLists = false;  // profile 100 only
    bool frameMbsOnly = true;
    bool cropBottom8 = false;
    bool vui = true;
    bool allVui = false;
    std::optional<Timing> timing = Timing{1, 50};
};

Bytes Write(const H264Sps& s) {
    BitWriter w;
    w.Bits(8, s.profile).Bits(8, 0).Bits(8, 31).Ue(0);
    if (s.profile == 100) {
        w.Ue(1).Ue(0).Ue(0).Flag(false).Flag(s.scalingLists);
        if (s.scalingLists) {
            for (int i = 0; i < 8; ++i) {
                w.Flag(i % 3 == 0);
                if (i % 3 != 0) continue;
                for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.Se(j % 2 == 0 ? 3 : -2);
            }
        }
    }
    // frame_num and POC lsb sizes, POC type 0, one reference frame, no gaps, 320x240 (fields: 320x480)
    w.Ue(0).Ue(0).Ue(0).Ue(1).Flag(false).Ue(19).Ue(14).Flag(s.frameMbsOnly);
    if (!s.frameMbsOnly) w.Flag(false);
    w.Flag(true).Flag(s.cropBottom8);
    if (s.cropBottom8) w.Ue(0).Ue(0).Ue(0).Ue(4);
    w.Flag(s.vui);
    if (s.vui) {
        WriteVuiPictureInfo(w, s.allVui);
        w.Flag(s.timing.has_value());
        if (s.timing) w.Bits(32, s.timing->units).Bits(32, s.timing->scale).Flag(true);
        w.Flag(false).Flag(false).Flag(false).Flag(false);  // no HRD, no pic_struct, no restrictions
    }
    return w.Nal({0x67});
}

TEST(SpsFactsTest, H264HandWritten) {
    struct Case {
        const char* name;
        H264Sps sps;
        PictureSize size;
        std::optional<double> rate;
    };
    const Case cases[] = {
        {"25 fps as x264 writes it", {}, {320, 240}, 25.0},
        {"NTSC rate", {.timing = Timing{1001, 60000}}, {320, 240}, 30000.0 / 1001},
        {"every VUI field before the timing",
         {.profile = 100, .scalingLists = true, .cropBottom8 = true, .allVui = true, .timing = Timing{1, 60}},
         {320, 232},
         30.0},
        {"fields", {.frameMbsOnly = false, .timing = Timing{1, 100}}, {320, 480}, 50.0},
        {"no VUI", {.vui = false}, {320, 240}, std::nullopt},
        {"VUI without timing", {.allVui = true, .timing = std::nullopt}, {320, 240}, std::nullopt},
        {"zero units in a tick", {.timing = Timing{0, 50}}, {320, 240}, std::nullopt},
        {"zero time scale", {.timing = Timing{1, 0}}, {320, 240}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes nal = Write(c.sps);
        const auto facts = ReadSpsFacts(H26xCodec::H264, nal);
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->size, c.size);
        EXPECT_EQ(facts->profile, c.sps.profile);
        EXPECT_EQ(facts->level, 31u);
        EXPECT_EQ(facts->frameRate, c.rate);
        EXPECT_EQ(AccessUnitSpsFacts(H26xCodec::H264, AnnexB({{0x09, 0xf0}, nal, {0x68, 0xce, 0x3c, 0x80}}))->frameRate,
                  c.rate);
    }
    ExpectCutsNeverLie(H26xCodec::H264, Write(cases[2].sps));
}

struct H265Sps {
    uint32_t subLayersMinus1 = 0;
    bool orderingForAll = true;
    bool window = false;  // crops 8 columns and 8 rows
    uint32_t log2PocLsbMinus4 = 4;
    bool scalingLists = false;
    bool pcm = false;
    /// num_short_term_ref_pic_sets and the sets.
    std::function<void(BitWriter&)> refPicSets = [](BitWriter& w) { w.Ue(0); };
    uint32_t longTermRefs = 0;
    bool vui = true;
    bool allVui = false;
    std::optional<Timing> timing = Timing{1, 25};
};

Bytes Write(const H265Sps& s) {
    BitWriter w;
    w.Bits(4, 0).Bits(3, s.subLayersMinus1).Flag(true);
    // General profile_tier_level: Main (1) with its compatibility flags, progressive and
    // frame-only, level 3.1 (93).
    w.Bits(3, 0).Bits(5, 1).Bits(32, 0x60000000).Bits(4, 0b1001).Bits(44, 0).Bits(8, 93);
    for (uint32_t i = 0; i < s.subLayersMinus1; ++i) w.Flag(true).Flag(true);
    if (s.subLayersMinus1 > 0) {
        for (uint32_t i = s.subLayersMinus1; i < 8; ++i) w.Bits(2, 0);
    }
    for (uint32_t i = 0; i < s.subLayersMinus1; ++i) w.Bits(44, 0x123).Bits(44, 0).Bits(8, 90);
    w.Ue(0).Ue(1).Ue(328).Ue(248).Flag(s.window);
    if (s.window) w.Ue(0).Ue(4).Ue(1).Ue(3);
    w.Ue(0).Ue(0).Ue(s.log2PocLsbMinus4).Flag(s.orderingForAll);
    for (uint32_t i = s.orderingForAll ? 0 : s.subLayersMinus1; i <= s.subLayersMinus1; ++i) w.Ue(4).Ue(2).Ue(0);
    w.Ue(0).Ue(3).Ue(0).Ue(3).Ue(1).Ue(1);
    w.Flag(s.scalingLists);
    if (s.scalingLists) {
        w.Flag(true);
        for (int size = 0; size < 4; ++size) {
            for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
                const bool explicitList = matrix % 2 == 0;
                w.Flag(explicitList);
                if (!explicitList) {
                    w.Ue(1);
                    continue;
                }
                if (size > 1) w.Se(8);
                for (int i = 0; i < (size == 0 ? 16 : 64); ++i) w.Se(i % 2 == 0 ? 5 : -4);
            }
        }
    }
    w.Flag(true).Flag(true).Flag(s.pcm);
    if (s.pcm) w.Bits(4, 7).Bits(4, 7).Ue(0).Ue(1).Flag(false);
    s.refPicSets(w);
    w.Flag(s.longTermRefs > 0);
    if (s.longTermRefs > 0) {
        w.Ue(s.longTermRefs);
        for (uint32_t i = 0; i < s.longTermRefs; ++i) w.Bits(s.log2PocLsbMinus4 + 4, i + 1).Flag(true);
    }
    w.Flag(true).Flag(true).Flag(s.vui);
    if (s.vui) {
        WriteVuiPictureInfo(w, s.allVui);
        w.Flag(false).Flag(false).Flag(false);  // neutral chroma, field sequence, frame field info
        w.Flag(s.allVui);
        if (s.allVui) w.Ue(8).Ue(8).Ue(0).Ue(4);  // a default display window: no effect on the size
        w.Flag(s.timing.has_value());
        if (s.timing) w.Bits(32, s.timing->units).Bits(32, s.timing->scale).Flag(false).Flag(false);
        w.Flag(false);  // no bitstream restriction
    }
    w.Flag(false);  // no extensions
    return w.Nal({0x42, 0x01});
}

/// An explicit short-term set: delta_poc_s0_minus1 and delta_poc_s1_minus1 values.
void ExplicitSet(BitWriter& w, bool notFirst, std::vector<uint32_t> negatives, std::vector<uint32_t> positives) {
    if (notFirst) w.Flag(false);
    w.Ue(uint32_t(negatives.size())).Ue(uint32_t(positives.size()));
    for (uint32_t d : negatives) w.Ue(d).Flag(true);
    for (uint32_t d : positives) w.Ue(d).Flag(true);
}

/// A set predicted from the one before: delta_rps, then per flag: 1 used, 2 not used but kept,
/// 0 dropped.
void PredictedSet(BitWriter& w, int32_t deltaRps, std::vector<int> flags) {
    w.Flag(true).Flag(deltaRps < 0).Ue(uint32_t((deltaRps < 0 ? -deltaRps : deltaRps) - 1));
    for (int f : flags) {
        w.Flag(f == 1);
        if (f != 1) w.Flag(f == 2);
    }
}

TEST(SpsFactsTest, H265HandWritten) {
    // Delta POCs by hand, by equations 7-61 and 7-62:
    //   set 0: S0 -1 -3, S1 +2                          (3)
    //   set 1 from 0, +1: S0 -2, S1 +1                  (2: -1+1 = 0 and 2+1 dropped)
    //   set 2 from 1, -2: S0 -1 -2 -4                   (3)
    //   set 3 from 2, +1: S0 -1 -3, S1 +1               (3)
    //   set 4: S0 -1, S1 +1
    // A walk that took the count of the set it predicts from, or one more, reads set 2 or 3
    // with the wrong number of flags and loses its place.
    const auto chain = [](BitWriter& w) {
        w.Ue(5);
        ExplicitSet(w, false, {0, 1}, {1});
        PredictedSet(w, +1, {0, 1, 0, 1});
        PredictedSet(w, -2, {1, 2, 1});
        PredictedSet(w, +1, {0, 1, 2, 1});
        ExplicitSet(w, true, {0}, {0});
    };
    const auto longSets = [](BitWriter& w) {
        w.Ue(64);
        for (uint32_t i = 0; i < 64; ++i) ExplicitSet(w, i > 0, {0, 0, 0, 0, 0, 0, 0, 0}, {30000, 1, 2, 3, 4, 5, 6});
    };
    struct Case {
        const char* name;
        H265Sps sps;
        PictureSize size;
        std::optional<double> rate;
    };
    const Case cases[] = {
        {"25 fps", {}, {328, 248}, 25.0},
        {"NTSC rate", {.timing = Timing{1001, 30000}}, {328, 248}, 30000.0 / 1001},
        {"predicted reference picture sets", {.refPicSets = chain, .timing = Timing{1, 50}}, {328, 248}, 50.0},
        {"64 long sets", {.refPicSets = longSets, .timing = Timing{1, 10}}, {328, 248}, 10.0},
        {"everything before the timing",
         {.subLayersMinus1 = 2,
          .window = true,
          .log2PocLsbMinus4 = 8,
          .scalingLists = true,
          .pcm = true,
          .refPicSets = chain,
          .longTermRefs = 3,
          .allVui = true,
          .timing = Timing{2, 120}},
         {320, 240},
         60.0},
        {"sub-layers, ordering of the highest only",
         {.subLayersMinus1 = 3, .orderingForAll = false, .timing = Timing{1, 30}},
         {328, 248},
         30.0},
        {"no VUI", {.vui = false}, {328, 248}, std::nullopt},
        {"VUI without timing", {.allVui = true, .timing = std::nullopt}, {328, 248}, std::nullopt},
        {"zero units in a tick", {.timing = Timing{0, 25}}, {328, 248}, std::nullopt},
        {"65 reference picture sets", {.refPicSets = [](BitWriter& w) { w.Ue(65); }}, {328, 248}, std::nullopt},
        {"a set of 17 pictures", {.refPicSets = [](BitWriter& w) { w.Ue(1).Ue(17).Ue(0); }}, {328, 248}, std::nullopt},
        {"33 long-term pictures", {.longTermRefs = 33}, {328, 248}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes nal = Write(c.sps);
        const auto facts = ReadSpsFacts(H26xCodec::H265, nal);
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->size, c.size);
        EXPECT_EQ(facts->profile, 1u);
        EXPECT_EQ(facts->level, 93u);
        EXPECT_EQ(facts->frameRate, c.rate);
        const Bytes vps = {0x40, 0x01, 0x0c, 0x01};
        EXPECT_EQ(AccessUnitSpsFacts(H26xCodec::H265, AnnexB({vps, nal}))->frameRate, c.rate);
    }
    const Bytes everything = Write(cases[4].sps);
    EXPECT_TRUE(HasEmulationPrevention(everything));
    ExpectCutsNeverLie(H26xCodec::H265, everything);
}

TEST(SpsFactsTest, ForeignAndMissingUnits) {
    const Bytes h264 = Write(H264Sps{});
    const Bytes h265 = Write(H265Sps{});
    EXPECT_FALSE(ReadSpsFacts(H26xCodec::H265, h264));
    EXPECT_FALSE(ReadSpsFacts(H26xCodec::H264, h265));
    EXPECT_FALSE(ReadSpsFacts(H26xCodec::H264, Bytes{}));
    EXPECT_FALSE(AccessUnitSpsFacts(H26xCodec::H264, Bytes{}));
    EXPECT_FALSE(AccessUnitSpsFacts(H26xCodec::H264, h264));  // no start code
    EXPECT_FALSE(AccessUnitSpsFacts(H26xCodec::H264, AnnexB({{0x68, 0xce, 0x3c, 0x80}, {0x65, 0x88}})));
    // The SPS alone and in an access unit say the same.
    EXPECT_EQ(AccessUnitSpsFacts(H26xCodec::H264, AnnexB({h264}))->frameRate,
              ReadSpsFacts(H26xCodec::H264, h264)->frameRate);
}

}  // namespace
