#include "rtp/InterarrivalJitter.h"

#include <cmath>

void InterarrivalJitter::Update(uint32_t timestamp, const timespec& arrival) {
    if (clockRate == 0) return;
    // Transit time in timestamp units; only differences between packets matter.
    const double arrivalUnits = double(int64_t(arrival.tv_sec) * 1000000000 + arrival.tv_nsec) * unitsPerNs;
    const double transit = arrivalUnits - double(timestamp);
    if (haveTransit) {
        // Timestamps wrap at 2^32 units, any number of times over a long silence: the
        // difference counts only modulo 2^32, which also keeps the jitter within its field.
        // Within half the wrap the remainder is the difference itself; the library call is
        // kept for the rare jump, as it costs more than the rest of the packet path.
        constexpr double kWrap = 4294967296.0;
        double d = transit - lastTransit;
        if (std::fabs(d) > kWrap / 2) d = std::remainder(d, kWrap);
        jitter += (std::fabs(d) - jitter) / 16.0;
    }
    lastTransit = transit;
    haveTransit = true;
}
