#include "monitor/RetryBackoff.h"

#include <algorithm>

namespace {

// The jitter in millionths, so that the bounds hold exactly rather than to a rounding.
constexpr uint64_t kJitterLowPpm = 900'000;
constexpr uint64_t kJitterSpanPpm = 200'000;
constexpr uint64_t kPpm = 1'000'000;
// 1 s << 12 is past any cap --retry-max allows; a larger shift would only overflow.
constexpr uint32_t kMaxDoublings = 12;

}  // namespace

uint64_t RetryBackoff::NextDelayUs(double random) {
    const uint64_t base = std::min(kFirstDelayUs << std::min(failures, kMaxDoublings), largestUs);
    if (failures < UINT32_MAX) ++failures;
    // !(x >= 0) also catches NaN.
    const double r = !(random >= 0.0) ? 0.0 : std::min(random, 1.0);
    const uint64_t jitter = std::min(uint64_t(r * double(kJitterSpanPpm)), kJitterSpanPpm - 1);
    return base * (kJitterLowPpm + jitter) / kPpm;
}
