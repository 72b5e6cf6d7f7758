#pragma once

#include <cstdint>
#include <ctime>

/// RFC 3550 interarrival jitter of one source (section 6.4.1, appendix A.8): the smoothed
/// difference in transit time of successive packets, in the stream's timestamp units.
class InterarrivalJitter {
public:
    /// `clockRate` of the stream in Hz; 0 leaves the jitter at 0.
    explicit InterarrivalJitter(uint32_t clockRate = 0)
        : clockRate(clockRate),
          unitsPerNs(double(clockRate) / 1e9),
          msPerUnit(clockRate == 0 ? 0 : 1000.0 / clockRate) {}

    /// One packet, in arrival order.
    void Update(uint32_t timestamp, const timespec& arrival);
    /// A new time base (another source, a new sequence): the next packet only sets the transit,
    /// the estimate so far stays.
    void Restart() { haveTransit = false; }

    double Units() const { return jitter; }
    double Milliseconds() const { return jitter * msPerUnit; }

private:
    uint32_t clockRate;
    // Every packet takes this path: multiplications by constants in place of divisions.
    double unitsPerNs;
    double msPerUnit;
    double jitter = 0;
    double lastTransit = 0;
    bool haveTransit = false;
};
