// Slice types of real access units, checked against the picture types libavcodec decodes from
// the same bytes, and of hand-written units for what the encoders here never write.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rtp/BitWriter.h"
#include "rtp/DecodedFixture.h"
#include "rtp/SliceType.h"

namespace {

using rtp_test::AnnexB;
using rtp_test::BitWriter;
using Bytes = std::vector<uint8_t>;

/// 'I', 'P', 'B' as libavcodec names them; SI and SP count as I and P.
char Letter(SliceKind kind) { return Name(kind)[0]; }
// Other letters pass unchanged, including the '?' libavcodec gives for an undefined type, so the
// caller can reject it.
char Normalized(char avType) { return avType == 'i' ? 'I' : avType == 'p' ? 'P' : avType; }

struct Fixture {
    H26xCodec codec;
    const char* path;
};

// The file name carries meaning: a path containing "bframes" is required below to hold B pictures,
// and testsrc is not.
const Fixture kFixtures[] = {
    {H26xCodec::H264, "tests/data/h264/ball-main-bframes-25fps.h264"},
    {H26xCodec::H264, "tests/data/h264/ball-high-bframes-29.97fps.h264"},
    {H26xCodec::H264, "tests/data/h264/testsrc-160x120-25fps.h264"},
    {H26xCodec::H265, "tests/data/h265/ball-bframes-25fps.h265"},
    {H26xCodec::H265, "tests/data/h265/ball-bframes-15fps.h265"},
};

TEST(SliceTypeTest, RealStreamsMatchTheDecodersPictureTypes) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.path);
        const rtp_test::DecodedFixture decoded = rtp_test::DecodeFixture(f.codec, f.path);
        // Keeps a fixture that decoded to little or nothing from passing as a match of two short
        // strings.
        ASSERT_GE(decoded.units.size(), 14u);
        std::string truth;
        for (char c : decoded.pictureTypes) truth += Normalized(c);
        ASSERT_EQ(truth.find('?'), std::string::npos) << truth;
        // One reader for the whole stream, because an H.265 slice header can depend on a PPS that
        // came in an earlier unit.
        SliceTypeReader reader;
        std::string read;
        for (const Bytes& unit : decoded.units) read += Letter(reader.Read(f.codec, unit));
        // One letter is read per unit, so comparing whole strings also checks that there are as
        // many pictures as units.
        EXPECT_EQ(read, truth);
    }
}

TEST(SliceTypeTest, FixturesHoldEveryTypeTheyAreMeantFor) {
    // The B-frame fixtures must really have B pictures, or the test above proves less.
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.path);
        const std::string types = rtp_test::DecodeFixture(f.codec, f.path).pictureTypes;
        EXPECT_NE(types.find('I'), std::string::npos) << types;
        EXPECT_NE(types.find('P'), std::string::npos) << types;
        if (std::string(f.path).find("bframes") != std::string::npos) {
            EXPECT_NE(types.find('B'), std::string::npos) << types;
        }
    }
}

TEST(SliceTypeTest, CutAtEveryByteGivesUnknownOrTheTruth) {
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.path);
        const rtp_test::DecodedFixture decoded = rtp_test::DecodeFixture(f.codec, f.path);
        ASSERT_FALSE(decoded.units.empty());
        for (size_t u = 0; u < decoded.units.size() && u < 6; ++u) {
            const Bytes& unit = decoded.units[u];
            // Types and units are paired by index, so the types have to be in the order of the
            // stream, not in display order.
            const char truth = Normalized(decoded.pictureTypes[u]);
            // Bounded by the few dozen bytes the reader looks at past the start of the slice.
            for (size_t length = 0; length <= unit.size() && length < 400; ++length) {
                // A copy, so that a read past the cut is caught by the sanitizer build.
                const Bytes cut(unit.begin(), unit.begin() + long(length));
                // A fresh reader for each cut, so that a parameter set learnt from another cut
                // cannot help this one.
                SliceTypeReader reader;
                const SliceKind kind = reader.Read(f.codec, cut);
                if (kind != SliceKind::Unknown) {
                    EXPECT_EQ(Letter(kind), truth) << "unit " << u << " cut at " << length;
                }
            }
            // The loop accepts Unknown at any length, so a reader that knows nothing would pass
            // it; the whole unit must give the type. The fresh reader also means that an H.265
            // unit without a PPS of its own is read as having no extra header bits.
            SliceTypeReader whole;
            EXPECT_EQ(Letter(whole.Read(f.codec, unit)), truth);
        }
    }
}

// H.264 slice: NAL header, first_mb_in_slice, slice_type, then a little of the rest.
Bytes H264Slice(uint8_t header, uint32_t firstMacroblock, uint32_t sliceType) {
    // Ue(0) stands for the PPS id and 0xA5 is filler after the type. Nal() puts the header byte in
    // front and inserts emulation prevention bytes, which the check on `emulated` below confirms.
    return BitWriter().Ue(firstMacroblock).Ue(sliceType).Ue(0).Bits(8, 0xA5).Nal({header});
}

TEST(SliceTypeTest, H264HandWrittenSlices) {
    struct Case {
        const char* name;
        Bytes unit;
        SliceKind want;
    };
    const Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xf6};
    const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
    const Case cases[] = {
        {"P", AnnexB({H264Slice(0x41, 0, 0)}), SliceKind::P},
        {"B", AnnexB({H264Slice(0x01, 0, 1)}), SliceKind::B},
        {"I", AnnexB({H264Slice(0x65, 0, 2)}), SliceKind::I},
        {"SP", AnnexB({H264Slice(0x41, 0, 3)}), SliceKind::P},
        {"SI", AnnexB({H264Slice(0x41, 0, 4)}), SliceKind::I},
        {"P, all slices", AnnexB({H264Slice(0x41, 0, 5)}), SliceKind::P},
        {"B, all slices", AnnexB({H264Slice(0x01, 0, 6)}), SliceKind::B},
        {"I, all slices", AnnexB({sps, pps, H264Slice(0x65, 0, 7)}), SliceKind::I},
        {"SP, all slices", AnnexB({H264Slice(0x41, 0, 8)}), SliceKind::P},
        {"SI, all slices", AnnexB({H264Slice(0x41, 0, 9)}), SliceKind::I},
        {"slice type out of range", AnnexB({H264Slice(0x41, 0, 10)}), SliceKind::Unknown},
        {"partition A", AnnexB({H264Slice(0x22, 0, 6)}), SliceKind::B},
        {"partition B first: A was lost", AnnexB({H264Slice(0x23, 0, 2), H264Slice(0x65, 0, 2)}), SliceKind::Unknown},
        // 2^23 - 1 has 23 leading zero bits: the unit reads 00 00 03 01 before slice_type.
        {"emulation prevention in the header", AnnexB({H264Slice(0x41, (1u << 23) - 1, 1)}), SliceKind::B},
        {"the first slice decides", AnnexB({H264Slice(0x41, 0, 0), H264Slice(0x41, 10, 2)}), SliceKind::P},
        {"parameter sets only", AnnexB({sps, pps}), SliceKind::Unknown},
        {"SEI and delimiter, then the slice",
         AnnexB({{0x09, 0xf0}, {0x06, 0x05, 0x01, 0x00, 0x80}, H264Slice(0x01, 0, 1)}), SliceKind::B},
        {"3-byte start code", Bytes{0, 0, 1, 0x41, 0x9a}, SliceKind::P},  // ue 0, ue 0 -> P
        {"no start code", Bytes{0x41, 0x9a}, SliceKind::Unknown},
        {"empty", Bytes{}, SliceKind::Unknown},
        {"slice cut before its type", Bytes{0, 0, 0, 1, 0x41}, SliceKind::Unknown},
        {"slice type cut by the next start code", Bytes{0, 0, 0, 1, 0x41, 0x00, 0, 0, 1, 0x41, 0x80},
         SliceKind::Unknown},
    };
    // Proves that the table's case really contains the inserted byte. 23 zeros and a one make the
    // payload begin 00 00 01, which is written as 00 00 03 01 behind the header byte; without it
    // the case would pass and test nothing.
    const Bytes emulated = H264Slice(0x41, (1u << 23) - 1, 1);
    ASSERT_EQ(Bytes(emulated.begin() + 1, emulated.begin() + 5), (Bytes{0, 0, 3, 1}));
    for (const Case& c : cases) {
        SliceTypeReader reader;
        EXPECT_EQ(Name(reader.Read(H26xCodec::H264, c.unit)), std::string(Name(c.want))) << c.name;
    }
}

// H.265 PPS as far as num_extra_slice_header_bits (the rest does not matter here).
Bytes H265Pps(uint32_t id, uint32_t extraBits, uint8_t layer = 0) {
    // The header takes two bytes, with the six layer bits split across them: layer 0 gives 44 01
    // and layer 1 gives 44 09. The count of extra bits is a 3-bit field, so 7 is its maximum.
    return BitWriter()
        .Ue(id)
        .Ue(0)
        .Flag(false)
        .Flag(false)
        .Bits(3, extraBits)
        .Flag(true)
        .Nal({uint8_t(34 << 1 | layer >> 5), uint8_t((layer & 0x1F) << 3 | 1)});
}

// The defaults describe a P slice that opens its picture, uses PPS 0 and has no reserved bits. The
// cases name only what differs, with designated initializers, which must follow the order of the
// fields here.
struct H265SliceHeader {
    uint8_t type = 1;  // TRAIL_R
    bool first = true;
    uint32_t pps = 0;
    // Has to equal the count in the PPS the slice refers to, or the reader looks for slice_type in
    // the wrong place.
    uint32_t reservedBits = 0;  // written
    uint32_t reservedValue = 0;
    uint32_t sliceType = 1;
    uint8_t layer = 0;
};

Bytes H265Slice(const H265SliceHeader& h) {
    BitWriter bits;
    bits.Flag(h.first);
    // Only types 16 to 23, the random access pictures, carry this flag. A reader that missed it
    // would take its bit for the start of the PPS id.
    if (h.type >= 16 && h.type <= 23) bits.Flag(true);  // no_output_of_prior_pics_flag
    // With the default of zero reserved bits nothing is written between the PPS id and the slice
    // type.
    bits.Ue(h.pps).Bits(h.reservedBits, h.reservedValue).Ue(h.sliceType).Bits(8, 0xA5);
    return bits.Nal({uint8_t(h.type << 1 | h.layer >> 5), uint8_t((h.layer & 0x1F) << 3 | 1)});
}

TEST(SliceTypeTest, H265HandWrittenSlices) {
    struct Case {
        const char* name;
        std::vector<Bytes> accessUnits;  // read in order by one reader; the last one's result counts
        SliceKind want;
    };
    // Seven reserved bits all ones, then slice_type ue 2 (011): read with the wrong count the
    // ones would be taken for slice_type 0 (B).
    const H265SliceHeader iWithSeven{.type = 19, .pps = 5, .reservedBits = 7, .reservedValue = 0x7F, .sliceType = 2};
    // 63 is the highest PPS id H.265 allows. The reserved bits 11 stand before ue 1 (010), so a
    // reader that skipped none would take the first 1 for slice_type 0, a B.
    const H265SliceHeader pWithTwo{.type = 1, .pps = 63, .reservedBits = 2, .reservedValue = 3, .sliceType = 1};
    // H.265 numbers the types differently from H.264: 0 is B, 1 is P and 2 is I. Reserved type 22
    // ends the search with Unknown, though a readable P slice follows. A slice whose PPS was not
    // seen is read as if it had no extra bits, so the case with seven of them expects the wrong
    // answer B on purpose. Id 64 must be dropped, not cut to six bits: it would become 0, and the
    // slice using PPS 0 would skip seven bits. The layer 1 PPS has the same id 5 and must not
    // replace the base layer's count.
    const Case cases[] = {
        {"B", {AnnexB({H265Slice({.type = 0, .sliceType = 0})})}, SliceKind::B},
        {"P", {AnnexB({H265Slice({.type = 1, .sliceType = 1})})}, SliceKind::P},
        {"I, IDR with no_output_of_prior_pics_flag", {AnnexB({H265Slice({.type = 19, .sliceType = 2})})}, SliceKind::I},
        {"I, CRA", {AnnexB({H265Slice({.type = 21, .sliceType = 2})})}, SliceKind::I},
        {"slice type out of range", {AnnexB({H265Slice({.sliceType = 3})})}, SliceKind::Unknown},
        {"not the first slice segment", {AnnexB({H265Slice({.first = false})})}, SliceKind::Unknown},
        {"reserved VCL type", {AnnexB({H265Slice({.type = 22}), H265Slice({.type = 1})})}, SliceKind::Unknown},
        {"PPS in the same unit", {AnnexB({H265Pps(5, 7), H265Slice(iWithSeven)})}, SliceKind::I},
        {"PPS learnt from an earlier unit", {AnnexB({H265Pps(5, 7)}), AnnexB({H265Slice(iWithSeven)})}, SliceKind::I},
        {"PPS id 63", {AnnexB({H265Pps(63, 2)}), AnnexB({H265Slice(pWithTwo)})}, SliceKind::P},
        {"PPS replaced",
         {AnnexB({H265Pps(5, 3)}), AnnexB({H265Pps(5, 7)}), AnnexB({H265Slice(iWithSeven)})},
         SliceKind::I},
        {"PPS ids are kept apart",
         {AnnexB({H265Pps(5, 7), H265Pps(6, 0)}), AnnexB({H265Slice({.pps = 6, .sliceType = 0})})},
         SliceKind::B},
        {"unseen PPS: no extra bits",
         {AnnexB({H265Pps(5, 7)}), AnnexB({H265Slice({.pps = 9, .sliceType = 1})})},
         SliceKind::P},
        {"unseen PPS: the assumption misreads its extra bits", {AnnexB({H265Slice(iWithSeven)})}, SliceKind::B},
        {"PPS id beyond 63 is ignored",
         {AnnexB({H265Pps(64, 7), H265Slice({.pps = 0, .sliceType = 2})})},
         SliceKind::I},
        {"PPS of another layer is not the base layer's",
         {AnnexB({H265Pps(5, 7), H265Pps(5, 0, 1), H265Slice(iWithSeven)})},
         SliceKind::I},
        {"slice of another layer is skipped",
         {AnnexB({H265Slice({.sliceType = 0, .layer = 1}), H265Slice({.sliceType = 1})})},
         SliceKind::P},
        {"VPS, SPS, SEI before the slice",
         {AnnexB({{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x4e, 0x01, 0x05}, H265Slice({.sliceType = 0})})},
         SliceKind::B},
        {"slice NAL header cut", {Bytes{0, 0, 0, 1, 0x02}}, SliceKind::Unknown},
    };
    for (const Case& c : cases) {
        // New for each case but kept across its units, so that a PPS from one Read call is still
        // known in the next.
        SliceTypeReader reader;
        SliceKind kind = SliceKind::Unknown;
        // Units that only bring parameter sets give a result too; it is overwritten, and the last
        // unit decides.
        for (const Bytes& unit : c.accessUnits) kind = reader.Read(H26xCodec::H265, unit);
        EXPECT_EQ(Name(kind), std::string(Name(c.want))) << c.name;
    }
}

}  // namespace
