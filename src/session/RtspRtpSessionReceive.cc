// The receive path of RtspRtpSession: frames off its connection and datagrams off its sockets,
// through the reorder window to the parsers, and the receiver reports that answer them.

#include <random>

#include "common/TimeHelpers.h"
#include "eventloop/Timer.h"
#include "rtp/ByteReader.h"
#include "rtp/RtpPacket.h"
#include "rtp/RtpParser.h"
#include "session/InterleavedFrame.h"
#include "session/RtspRtpSession.h"

// ---- receive path -------------------------------------------------------------------------

size_t RtspRtpSession::ReceiveInterleaved(std::span<const uint8_t> bytes) {
    const timespec arrival = MonotonicNow();
    ByteReader reader(bytes);
    size_t frames = 0;
    // Each pass consumes at least a frame header, so the loop ends within the bytes.
    while (reader.Remaining() > 0) {
        const auto frame = InterleavedFrame::Read(reader);
        if (!frame) {
            // Not "$", or a length beyond what arrived: nothing in it can be trusted.
            ++counters.malformed;
            break;
        }
        ++frames;
        OnConnectionFrame(frame->channel, frame->packet, arrival);
    }
    return frames;
}

void RtspRtpSession::OnConnectionFrame(uint8_t channel, std::span<const uint8_t> packet, const timespec& arrival) {
    if (channel == rtpChannel) {
        ReceiveMedia(packet, arrival);
    } else if (channel == rtpChannel + 1) {
        ++counters.rtcp;
        ReceiveRtcp(packet);
    } else {
        // Another stream's channel: none of this media's packets.
        ++counters.otherChannel;
    }
}

void RtspRtpSession::ReceiveRtp(std::span<const uint8_t> datagram, const timespec& arrival) {
    ReceiveMedia(datagram, arrival);
}

void RtspRtpSession::ReceiveMedia(std::span<const uint8_t> packet, const timespec& arrival) {
    // Some servers start the stream before they answer PLAY; its owner takes frames only once
    // the stream has started, so the first pictures (a key frame among them) wait for that.
    if (rtspState == RtspState::Play && earlyBytes + packet.size() <= kMaxEarlyBytes) {
        earlyPackets.push_back({{packet.begin(), packet.end()}, arrival});
        earlyBytes += packet.size();
        return;
    }
    reorder.Receive(packet, arrival);
}

void RtspRtpSession::ReleaseEarlyPackets() {
    std::vector<EarlyPacket> early;
    early.swap(earlyPackets);
    earlyBytes = 0;
    for (const EarlyPacket& packet : early) reorder.Receive(packet.bytes, packet.arrival);
}

void RtspRtpSession::DeliverInOrder(std::span<const uint8_t> packet, const timespec& arrival) {
    DeliverPacket(packet, arrival);
}

// Loss in this host, not the camera's: kept apart in the media's statistics.
void RtspRtpSession::ReceiveKernelDrops(uint32_t count) {
    counters.kernelDrops += count;
    for (const RtpPayloadTable::Entry& entry : table.Entries()) {
        if (entry.payloadType != mediaPayloadType || entry.parser == nullptr) continue;
        if (StreamStatistics* statistics = entry.parser->Statistics()) statistics->kernelDrops += count;
    }
}

void RtspRtpSession::DeliverPacket(std::span<const uint8_t> bytes, const timespec& arrival) {
    auto packet = BuildRtpPacket(bytes);
    if (!packet) {
        ++counters.malformed;
        return;
    }
    packet->arrival = arrival;
    // The receive path stamps each read; the clock is read here only for a packet without.
    const timespec at = IsZero(arrival) ? MonotonicNow() : arrival;
    if (packet->PayloadType() == mediaPayloadType)
        reporter.OnRtp(packet->Ssrc(), packet->Sequence(), packet->Timestamp(), at);
    // Data that resumes after the watchdog fired means the stream recovered; a retry under way
    // after a failure has its own course.
    if (State() == SessionState::Recovering && !retryTimer->armed) SetState(SessionState::Streaming, "data again");
    KickDataTimer(at);
    ++counters.packets;
    table.DispatchPacket(*packet);
}

void RtspRtpSession::ReceiveRtcp(std::span<const uint8_t> datagram) {
    reporter.OnRtcp(datagram, MonotonicNow(), RealtimeNow());
}

int RtspRtpSession::OnReportTimer(void*) {
    if (rtspState == RtspState::Playing) SendReceiverReport(false);
    return 0;
}

void RtspRtpSession::SendReceiverReport(bool last) {
    const auto built = reporter.Report(MonotonicNow(), "vidsonde@" + localAddress, last);
    if (!built) return;
    bool sent = false;
    if (Interleaved()) {
        sent = connection != nullptr && connection->SendFrame(uint8_t(rtpChannel + 1), *built);
    } else if (socketPair && transport == StreamTransport::UdpUnicast && !peerAddress.empty()) {
        sent = socketPair->SendRtcp(*built, peerAddress, serverRtcpPort);
    }
    if (sent) ++counters.receiverReports;
}
