#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "rtp/VideoFrameH26x.h"

// One payload given to a fresh access unit, and what the unit holds afterwards; shared by the
// H.264 and H.265 depacketizer tables.
namespace h26x_append {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline const Bytes kFiller(8, 0);

// Flags after the append; an H.264 unit never has a VPS.
struct Flags {
    bool idr = false, vps = false, sps = false, pps = false, nonIdr = false, noNalUnits = true, keyFrame = true;
};

struct AppendCase {
    const char* name;
    Bytes payload;
    int result;
    Bytes appended;
    Flags flags;
    Bytes sei;  // empty: none stored
};

inline void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

inline const Flags kNone{};
inline const Flags kAccepted{.noNalUnits = false};

/// Appends the case's payload to `frame` (fresh) and checks result, bytes, flags and SEI.
inline void ExpectAppend(VideoFrameH26x& frame, const AppendCase& c) {
    EXPECT_EQ(frame.Append(c.payload.data(), c.payload.size()), c.result);
    EXPECT_EQ(Bytes(frame.Bytes().begin(), frame.Bytes().end()), c.appended);
    EXPECT_EQ(frame.hasIdr, c.flags.idr);
    EXPECT_EQ(frame.hasVps, c.flags.vps);
    EXPECT_EQ(frame.hasSps, c.flags.sps);
    EXPECT_EQ(frame.hasPps, c.flags.pps);
    EXPECT_EQ(frame.hasNonIdrSlice, c.flags.nonIdr);
    EXPECT_EQ(frame.noNalUnits, c.flags.noNalUnits);
    EXPECT_EQ(frame.keyFrame, c.flags.keyFrame);
    if (c.sei.empty()) {
        EXPECT_FALSE(frame.HasSei());
    } else {
        ASSERT_TRUE(frame.HasSei());
        EXPECT_EQ(Bytes(frame.sei->begin(), frame.sei->end()), c.sei);
    }
}

}  // namespace h26x_append
