#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "eventloop/Callback.h"

class NetworkThread;
struct Timer;

namespace rtp_debug {

/// Packets, bytes and kbit/s of every bitrate-monitored stream, printed as one table per
/// interval. One per process, on the network thread; rows are only ever appended, so a row
/// outlives the parser that fed it.
class BitrateReporter {
public:
    using Clock = std::function<timespec()>;
    static constexpr uint32_t kIntervalMs = 30000;

    /// `clock` is monotonic; empty means CLOCK_MONOTONIC.
    explicit BitrateReporter(FILE* out = stdout, Clock clock = {});
    ~BitrateReporter();
    BitrateReporter(const BitrateReporter&) = delete;
    BitrateReporter& operator=(const BitrateReporter&) = delete;

    /// The process's reporter, made and started on `thread` at the first call.
    static BitrateReporter* Shared(NetworkThread* thread);
    /// Drops the process's reporter, cancelling its timer (tests; its thread must still exist).
    static void ResetSharedForTest();

    /// Prints the table heading, arms the repeating report timer on `thread` (none when null)
    /// and starts the first interval.
    void Start(NetworkThread* thread);
    /// Appends a row for a stream; returns its index.
    uint32_t AddRow(std::string name);
    void Count(uint32_t row, uint64_t bytes);
    /// Prints the interval's table and starts the next interval. The timer's callback.
    int Report(void* unused = nullptr);

    size_t Rows() const { return names.size(); }

private:
    timespec Now() const;

    FILE* out;
    Clock clock;
    NetworkThread* thread = nullptr;
    std::vector<std::string> names;
    std::vector<uint64_t> bytes;
    std::vector<uint64_t> packets;
    MethodCallback<BitrateReporter> reportCallback;
    Timer* timer = nullptr;
    timespec intervalStart{};
};

}  // namespace rtp_debug
