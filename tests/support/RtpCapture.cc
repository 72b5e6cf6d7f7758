/*
 * Reads a capture file by running tshark over it and parsing the text it prints. Tshark builds the
 * command and collects the output; Packets, ClientEnd and StreamsTable each pass it their own
 * filter or report, and JitterRangeMs picks one row out of StreamsTable. Nothing is cached, so
 * each call reads the capture again.
 */
#include "support/RtpCapture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

constexpr const char* kTshark = "/usr/bin/tshark";
// A few MB of text for a short run; a bound all the same.
constexpr size_t kMaxOutputBytes = 64 * 1024 * 1024;

}  // namespace

bool HaveTshark() { return access(kTshark, X_OK) == 0; }

RtpCapture::RtpCapture(std::string file, int rtspPort) : file_(std::move(file)), rtspPort_(rtspPort) {}

// Traffic on rtspPort_ is decoded as RTSP, and payload type 96 as H.264. Error output is discarded
// and the exit status ignored, so a failed run looks like a capture with no matches.
std::string RtpCapture::Tshark(const std::string& arguments) const {
    const std::string command = std::string(kTshark) + " -r " + file_ + " -d tcp.port==" + std::to_string(rtspPort_) +
                                ",rtsp -o h264.dynamic.payload.type:96 " + arguments + " 2>/dev/null";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[65536];
    // The size is checked before each append, so the text can pass the bound by at most one
    // buffer.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0 && out.size() < kMaxOutputBytes;)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::vector<CapturedRtp> RtpCapture::Packets() const {
    std::vector<CapturedRtp> packets;
    std::istringstream lines(
        Tshark("-Y 'rtp.p_type == 96' -T fields -E separator=, -e frame.time_epoch "
               "-e rtp.ssrc -e rtp.seq -e rtp.timestamp -e rtp.marker -e udp.length"));
    for (std::string line; std::getline(lines, line);) {
        CapturedRtp packet;
        char ssrc[32] = {};
        unsigned seq = 0, marker = 0;
        unsigned long timestamp = 0, udpLength = 0;
        // The pattern follows the order of the -e fields above. A line with an empty field
        // converts fewer than six and is skipped; that drops RTP carried over TCP, which has no
        // udp.length.
        if (std::sscanf(line.c_str(), "%lf,%31[^,],%u,%lu,%u,%lu", &packet.time, ssrc, &seq, &timestamp, &marker,
                        &udpLength) != 6)
            continue;
        constexpr size_t kUdpHeaderBytes = 8;
        // Base 0 accepts the 0x prefix tshark prints.
        packet.ssrc = static_cast<uint32_t>(std::strtoul(ssrc, nullptr, 0));
        packet.seq = static_cast<uint16_t>(seq);
        packet.timestamp = static_cast<uint32_t>(timestamp);
        packet.marker = marker != 0;
        // udp.length counts the UDP header, so 1420 becomes 1412 bytes of RTP header and payload.
        packet.bytes = udpLength - kUdpHeaderBytes;
        packets.push_back(packet);
    }
    return packets;
}

// Takes the first match in capture order, whichever of TEARDOWN or FIN that is. The argument sets
// the port filtered on, while decoding still follows rtspPort_.
std::optional<double> RtpCapture::ClientEnd(int rtspPort) const {
    std::istringstream lines(
        Tshark("-Y 'tcp.dstport == " + std::to_string(rtspPort) +
               " && (rtsp.method == \"TEARDOWN\" || tcp.flags.fin == 1)' -T fields -e frame.time_epoch"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) return std::strtod(line.c_str(), nullptr);
    return std::nullopt;
}

std::string RtpCapture::StreamsTable() const { return Tshark("-q -z rtp,streams"); }

std::optional<std::pair<double, double>> RtpCapture::JitterRangeMs(uint32_t ssrc) const {
    // Columns: start, end, source address and port, destination address and port, SSRC,
    // payload, packets, lost and its percentage, then min/mean/max delta and min/mean/max jitter.
    char wanted[16];
    // Matches the table's spelling, eight upper-case digits: 0xabc is looked up as 0x00000ABC.
    std::snprintf(wanted, sizeof wanted, "0x%08X", ssrc);
    std::istringstream lines(StreamsTable());
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        constexpr size_t kSsrcColumn = 6, kMinJitterColumn = 14, kMaxJitterColumn = 16;
        // The size check skips headings and rulers, which have too few words, before any column is
        // read.
        if (fields.size() > kMaxJitterColumn && fields[kSsrcColumn] == wanted)
            return std::make_pair(std::strtod(fields[kMinJitterColumn].c_str(), nullptr),
                                  std::strtod(fields[kMaxJitterColumn].c_str(), nullptr));
    }
    return std::nullopt;
}
