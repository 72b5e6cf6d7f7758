#pragma once

#include <cstdio>
#include <functional>

#include "rtp/RtpParser.h"

class NetworkThread;

namespace rtp_debug {

class BitrateReporter;

/// "bitrate": counts the packets and bytes of a session's H.264 (96) and JPEG (26) packets
/// into its row of the process's BitrateReporter.
class BitrateMonitorParser : public RtpParser {
public:
    /// Display length of the stream URL in the report.
    static constexpr uint32_t kNameLength = 56;
    static constexpr int32_t kH264PayloadType = 96;
    static constexpr int32_t kJpegPayloadType = 26;

    /// Gives the reporter to count into, made on the session's network thread at first use.
    using ReporterSource = std::function<BitrateReporter*(NetworkThread*)>;

    /// `out` is the job's stream, unused: the report goes to the reporter's stream. An empty
    /// source means the process's reporter.
    explicit BitrateMonitorParser(FILE* out, ReporterSource source = {});

    /// Registers, then adds a row for this session to the reporter (every time: a job that
    /// reconnects gets a new row and the old one stays at zero).
    void Attach(ParserHost* session) override;
    void HandlePacket(const RtpPacket& packet) override;

    BitrateReporter* Reporter() const { return reporter; }
    uint32_t Row() const { return row; }

private:
    [[maybe_unused]] FILE* out;
    ReporterSource source;
    BitrateReporter* reporter = nullptr;
    uint32_t row = 0;
};

}  // namespace rtp_debug
