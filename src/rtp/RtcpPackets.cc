#include "rtp/RtcpPackets.h"

#include "rtp/ByteReader.h"

namespace {

constexpr uint8_t kVersion = 2;
constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kBye = 203;
constexpr uint8_t kCname = 1;
constexpr size_t kMaxCname = 255;
// A compound packet holds a few packets; more is no RTCP a camera sends.
constexpr int kMaxPacketsScanned = 16;

void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// The common header; the length (32-bit words minus one) is filled in by Close.
size_t Open(std::vector<uint8_t>& out, uint8_t count, uint8_t type) {
    const size_t start = out.size();
    out.push_back(uint8_t(kVersion << 6 | (count & 0x1F)));
    out.push_back(type);
    Put16(out, 0);
    return start;
}

void Close(std::vector<uint8_t>& out, size_t start) {
    while ((out.size() - start) % 4 != 0) out.push_back(0);
    const size_t words = (out.size() - start) / 4 - 1;
    out[start + 2] = uint8_t(words >> 8);
    out[start + 3] = uint8_t(words);
}

// Calls visit(first byte, packet type, body) for each packet of a compound packet until it
// returns true. A packet of another version, or one whose length runs past the data, ends the
// walk: what follows cannot be told apart from noise.
template <typename Visit>
void WalkCompound(std::span<const uint8_t> compound, Visit&& visit) {
    ByteReader reader(compound);
    for (int scanned = 0; scanned < kMaxPacketsScanned && reader.Remaining() >= 4; ++scanned) {
        uint8_t first = 0, type = 0;
        uint16_t words = 0;
        reader.ReadU8(first);
        reader.ReadU8(type);
        reader.ReadU16(words);
        std::span<const uint8_t> body;
        if ((first >> 6) != kVersion || !reader.Take(size_t(words) * 4, body)) return;
        if (visit(first, type, body)) return;
    }
}

}  // namespace

std::optional<SenderReportInfo> FindSenderReport(std::span<const uint8_t> compound) {
    //  0                   1                   2                   3
    // |V=2|P|    RC   |   PT=SR=200   |             length            |
    // |                         SSRC of sender                        |
    // |              NTP timestamp, most significant word             |
    // |             NTP timestamp, least significant word             |
    // |                         RTP timestamp                         |
    // |                     sender's packet count                     |
    // |                      sender's octet count                     |
    // The counts are not read: a report cut after the RTP time stamp still tells the clocks.
    std::optional<SenderReportInfo> found;
    WalkCompound(compound, [&found](uint8_t, uint8_t type, std::span<const uint8_t> body) {
        if (type != kSenderReport) return false;
        ByteReader report(body);
        SenderReportInfo info;
        uint32_t ntpHigh = 0, ntpLow = 0;
        if (report.ReadU32(info.ssrc) && report.ReadU32(ntpHigh) && report.ReadU32(ntpLow) &&
            report.ReadU32(info.rtpTimestamp)) {
            info.ntp = uint64_t(ntpHigh) << 32 | ntpLow;
            info.ntpMiddle = (ntpHigh << 16) | (ntpLow >> 16);
            found = info;
        }
        return true;
    });
    return found;
}

bool ByeNames(std::span<const uint8_t> compound, uint32_t ssrc) {
    //  0                   1                   2                   3
    // |V=2|P|    SC   |   PT=BYE=203  |             length            |
    // |                           SSRC/CSRC                           |
    // :                              ...                              :
    // |     length    |               reason for leaving             ...
    bool named = false;
    WalkCompound(compound, [&named, ssrc](uint8_t first, uint8_t type, std::span<const uint8_t> body) {
        if (type != kBye) return false;
        ByteReader sources(body);
        uint32_t source = 0;
        for (int i = 0; i < (first & 0x1F) && sources.ReadU32(source); ++i)
            if (source == ssrc) named = true;
        return named;
    });
    return named;
}

std::vector<uint8_t> BuildReceiverReport(uint32_t ownSsrc, const ReportBlock& block, std::string_view cname, bool bye) {
    std::vector<uint8_t> out;
    out.reserve(96);
    size_t start = Open(out, 1, kReceiverReport);
    Put32(out, ownSsrc);
    Put32(out, block.ssrc);
    Put32(out, uint32_t(block.fractionLost) << 24 | (block.cumulativeLost & 0xFFFFFF));
    Put32(out, block.extendedHighest);
    Put32(out, block.jitter);
    Put32(out, block.lastSenderReport);
    Put32(out, block.delaySinceLastSenderReport);
    Close(out, start);

    if (cname.size() > kMaxCname) cname = cname.substr(0, kMaxCname);
    start = Open(out, 1, kSourceDescription);
    Put32(out, ownSsrc);
    out.push_back(kCname);
    out.push_back(uint8_t(cname.size()));
    out.insert(out.end(), cname.begin(), cname.end());
    out.push_back(0);  // end of the item list; Close pads to a word
    Close(out, start);

    if (bye) {
        start = Open(out, 1, kBye);
        Put32(out, ownSsrc);
        Close(out, start);
    }
    return out;
}
