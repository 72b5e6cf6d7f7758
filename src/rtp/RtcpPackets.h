#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

/// The sender info of a sender report (RFC 3550 6.4.1): whose it is, and the camera's wall
/// clock and media clock at one instant.
struct SenderReportInfo {
    uint32_t ssrc = 0;
    uint64_t ntp = 0;        // NTP time stamp: seconds since 1900 in the high word, fraction in the low
    uint32_t ntpMiddle = 0;  // middle 32 bits of the NTP time stamp: the LSR of the next report
    uint32_t rtpTimestamp = 0;
};

/// One report block of a receiver report (RFC 3550 6.4.2).
struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    uint32_t cumulativeLost = 0;  // 24 bits
    uint32_t extendedHighest = 0;
    uint32_t jitter = 0;
    uint32_t lastSenderReport = 0;
    uint32_t delaySinceLastSenderReport = 0;  // 1/65536 s
};

/// The first sender report of a compound RTCP packet, if it holds one; every length is checked.
std::optional<SenderReportInfo> FindSenderReport(std::span<const uint8_t> compound);

/// Whether a BYE (RFC 3550 6.6) in a compound packet names `ssrc`: that source has left. A BYE
/// whose length runs past the data names nobody.
bool ByeNames(std::span<const uint8_t> compound, uint32_t ssrc);

/// A compound packet of a receiver report with one block and an SDES CNAME, as a receiver
/// sends it every few seconds; with `bye` a BYE follows, for the last report of a stream.
std::vector<uint8_t> BuildReceiverReport(uint32_t ownSsrc, const ReportBlock& block, std::string_view cname,
                                         bool bye = false);
