#include "rtp/ReceiverReporter.h"

#include <algorithm>

#include "common/TimeHelpers.h"

void ReceiverReporter::Restart(uint32_t rate, std::optional<uint32_t> announced, const timespec& playAt) {
    clockRate = rate;
    clock.Restart(rate, playAt);
    pendingReport.reset();
    reception = ReceptionStatistics(clockRate);
    source.Reset();
    if (announced) source.Expect(*announced);
    lastSenderReport.reset();
    sourceLeft = false;
}

void ReceiverReporter::OnRtp(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, const timespec& arrival) {
    // The figures are the lock's source's from the packet that settles it; held ones are not
    // looked at again (a report only needs the sequence from some packet on).
    switch (source.Offer(ssrc)) {
    case SsrcLock::Verdict::Hold:
    case SsrcLock::Verdict::Drop: return;
    case SsrcLock::Verdict::Switched:
        reception = ReceptionStatistics(clockRate);
        lastSenderReport.reset();
        sourceLeft = false;
        clock.NewTimeBase();
        break;
    case SsrcLock::Verdict::Locked:
        // A sender report heard in probation counts once it is known to be the source's.
        if (pendingReport && pendingReport->info.ssrc == source.Ssrc())
            clock.OnSenderReport(pendingReport->info.ntp, pendingReport->info.rtpTimestamp, pendingReport->arrival,
                                 pendingReport->wallArrival);
        pendingReport.reset();
        if (ssrc != source.Ssrc()) return;
        break;
    case SsrcLock::Verdict::Take: break;
    }
    reception.Update(sequence, timestamp, arrival);
}

void ReceiverReporter::OnRtcp(std::span<const uint8_t> compound, const timespec& arrival, const timespec& wallArrival) {
    // Before the lock settles there is no telling whose BYE it is.
    if (source.Locked() && ByeNames(compound, source.Ssrc())) sourceLeft = true;
    const auto report = FindSenderReport(compound);
    if (!report || (source.Locked() && report->ssrc != source.Ssrc())) return;
    ++senderReports;
    lastSenderReport = report;
    lastSenderReportArrival = arrival;
    if (source.Locked())
        clock.OnSenderReport(report->ntp, report->rtpTimestamp, arrival, wallArrival);
    else
        pendingReport = PendingReport{*report, arrival, wallArrival};
}

std::optional<std::vector<uint8_t>> ReceiverReporter::Report(const timespec& now, std::string_view cname, bool last) {
    if (!reception.Started()) return std::nullopt;
    ReportBlock block;
    block.ssrc = source.Ssrc();
    block.fractionLost = reception.TakeFractionLost();
    block.cumulativeLost = reception.CumulativeLost();
    block.extendedHighest = reception.ExtendedHighest();
    block.jitter = reception.Jitter();
    if (lastSenderReport) {
        // DLSR counts 1/65536 s in 32 bits, about 18 hours: a longer delay is given as the
        // largest figure rather than wrapped, and the product below stays within 64 bits.
        constexpr int64_t kFieldMicros = int64_t(65536) * 1000000;
        const int64_t micros = MicrosecondsBetween(lastSenderReportArrival, now);
        const int64_t units = std::clamp<int64_t>(micros, 0, kFieldMicros) * 65536 / 1000000;
        block.lastSenderReport = lastSenderReport->ntpMiddle;
        block.delaySinceLastSenderReport = static_cast<uint32_t>(std::min<int64_t>(units, UINT32_MAX));
    }
    return BuildReceiverReport(ownSsrc, block, cname, last);
}
