#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// One RTP packet of a capture file, as tshark decodes it.
struct CapturedRtp {
    double time = 0;  ///< seconds since the epoch, as captured
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    size_t bytes = 0;  ///< the RTP packet, header included
};

/// Reads a capture file with tshark (an independent decoder of what went over the wire).
/// RTSP on `rtspPort` is decoded, so its SETUP makes the RTP on the negotiated ports known,
/// and payload type 96 is read as H.264 (so tshark knows its 90 kHz clock).
class RtpCapture {
public:
    RtpCapture(std::string file, int rtspPort);

    /// The RTP packets of payload type 96, in capture order.
    std::vector<CapturedRtp> Packets() const;
    /// When the client ended its RTSP session: the capture time of its TEARDOWN request, or of
    /// its FIN when the request is not in the capture.
    std::optional<double> ClientEnd(int rtspPort) const;
    /// The rows of `tshark -z rtp,streams` (text, for messages).
    std::string StreamsTable() const;
    /// "Min Jitter(ms)" and "Max Jitter(ms)" of `tshark -z rtp,streams` for this SSRC.
    std::optional<std::pair<double, double>> JitterRangeMs(uint32_t ssrc) const;

private:
    std::string Tshark(const std::string& arguments) const;

    std::string file_;
    int rtspPort_;
};

/// Whether tshark is installed.
bool HaveTshark();
