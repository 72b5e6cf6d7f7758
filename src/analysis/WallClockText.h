#pragma once

#include <ctime>

#include "common/TimeHelpers.h"

namespace rtp_debug {

/// Room for the local time text of an analyser line.
constexpr size_t kWallClockTextSize = 128;

/// Renders `now` as local time with milliseconds; "x" when it cannot be rendered.
inline void RenderWallClock(char (&text)[kWallClockTextSize], const timespec& now) {
    if (FormatLocalTime(text, sizeof text, now) != 0) {
        text[0] = 'x';
        text[1] = '\0';
    }
}

}  // namespace rtp_debug
