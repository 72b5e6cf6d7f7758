#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rtp/CameraClock.h"
#include "rtp/ReceptionStatistics.h"
#include "rtp/RtcpPackets.h"
#include "rtp/SsrcLock.h"

/// What a receiver tells the camera about the stream it receives: reception figures of the
/// media's source and the camera's last sender report, turned into a compound receiver report
/// on demand. Times come in as arguments; the session sends the bytes.
class ReceiverReporter {
public:
    explicit ReceiverReporter(uint32_t ownSsrc) : ownSsrc(ownSsrc) {}

    /// A new PLAY: figures start afresh. The source is followed as the parsers follow it: the
    /// SETUP answer's ssrc when it gave one, else the one that wins the probation, moving when
    /// it falls silent. `playAt` (monotonic) is when the PLAY went out, for the camera clock's
    /// time to the first sender report.
    void Restart(uint32_t clockRate, std::optional<uint32_t> announcedSsrc, const timespec& playAt);
    /// One RTP packet of the media's payload type.
    void OnRtp(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, const timespec& arrival);
    /// One RTCP packet of the camera, arrived at `arrival` (monotonic) and `wallArrival`
    /// (CLOCK_REALTIME); only a sender report of the source is kept, and a BYE that names it.
    void OnRtcp(std::span<const uint8_t> compound, const timespec& arrival, const timespec& wallArrival);
    /// The compound report (with BYE when `last`), or nothing before the first packet. Each
    /// report starts a new interval for the fraction lost.
    std::optional<std::vector<uint8_t>> Report(const timespec& now, std::string_view cname, bool last);

    uint64_t SenderReports() const { return senderReports; }
    /// The source said BYE since the PLAY (and no other source took its place): the camera
    /// ended the stream, whatever keeps the connection open.
    bool SourceLeft() const { return sourceLeft; }
    const ReceptionStatistics& Reception() const { return reception; }
    /// The camera's clock from the sender reports of the followed source. A report that comes
    /// before the source is settled waits for it (the latest one only).
    const CameraClock& Clock() const { return clock; }

private:
    struct PendingReport {
        SenderReportInfo info;
        timespec arrival{};
        timespec wallArrival{};
    };

    uint32_t ownSsrc;
    uint32_t clockRate = 0;
    ReceptionStatistics reception;
    SsrcLock source;
    std::optional<SenderReportInfo> lastSenderReport;
    timespec lastSenderReportArrival{};
    uint64_t senderReports = 0;
    bool sourceLeft = false;
    CameraClock clock;
    std::optional<PendingReport> pendingReport;
};
