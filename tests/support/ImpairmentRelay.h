#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

/// One line of the relay's truth: an action on one packet.
struct RelayAction {
    std::string action;  ///< "drop", "duplicate", "reorder" or "delay"
    int stream = 0;
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    long index = 0;
    bool late = false;  ///< a higher number had reached the client before it
};

/// The relay's summary line of one stream (see tools/RELAY.md).
struct RelaySummary {
    int stream = 0;
    std::string transport;
    uint32_t ssrc = 0;
    unsigned long packets = 0, forwarded = 0, dropped = 0, duplicated = 0, late = 0, unsent = 0;
    std::string line;  ///< as written, for failure messages
};

/// Runs tools/relay between a camera on this host and the test for the life of the object:
/// waits for its ready line, hands out its port, and reads its truth file. Every wait is bounded.
class ImpairmentRelay {
public:
    /// `args`: impairment flags, e.g. {"--seed", "7", "--loss", "1"}. Throws std::runtime_error
    /// with the relay's output when it is not ready in time.
    ImpairmentRelay(int cameraPort, const std::vector<std::string>& args);
    ~ImpairmentRelay();
    ImpairmentRelay(const ImpairmentRelay&) = delete;
    ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

    int rtspPort() const { return port_; }
    /// Waits until `streams` summary lines have been written (each when its client left).
    bool WaitForSummaries(size_t streams) const;
    std::vector<RelayAction> Actions() const;
    std::vector<RelaySummary> Summaries() const;
    /// With --log-sent: the numbers of the video packets sent to the client, in order.
    std::vector<uint16_t> Sent() const;
    std::string TruthText() const;
    std::string Output() { return process_->Output(); }

private:
    std::vector<std::string> Lines() const;

    std::string truthPath_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

/// Whether `seq` lies in the 16-bit range first..highest (with the wrap), as a receiver
/// reports it; the range must be shorter than half the number space.
bool InSequenceRange(uint16_t seq, uint16_t first, uint16_t highest);
