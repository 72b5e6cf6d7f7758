#include "session/RtpSocketPair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "common/SocketHelpers.h"
#include "eventloop/NetworkThread.h"

namespace {

// Every pair and session shares it: they all run on the network thread, and each datagram
// is dispatched to completion before the next is read.
std::array<uint8_t, RtpSocketPair::kReceiveBufferBytes> receiveBuffer;

uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool AnyInterface(const std::string& address) { return address.empty() || address == "0.0.0.0"; }

// A socket on `port` that has joined `group` on the interface of `localAddress`; -1 on failure.
int OpenGroupSocket(const std::string& group, uint16_t port, const std::string& localAddress) {
    const int fd = OpenUdpSocket(port, nullptr, true);
    if (fd < 0) return -1;
    ip_mreq request{};
    request.imr_multiaddr.s_addr = inet_addr(group.c_str());
    request.imr_interface.s_addr = AnyInterface(localAddress) ? htonl(INADDR_ANY) : inet_addr(localAddress.c_str());
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<RtpSocketPair> RtpSocketPair::OpenUnicast(NetworkThread* thread, Receiver* receiver,
                                                          const std::string& localAddress, int attempts) {
    const char* bindAddress = localAddress.empty() ? nullptr : localAddress.c_str();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int rtp = OpenUdpSocket(0, bindAddress, true);
        if (rtp < 0) break;
        const uint16_t rtpPort = LocalPort(rtp);
        // The port above 65535 does not exist; ask the system for another.
        const int rtcp = rtpPort == 0 || rtpPort == 65535 ? -1 : OpenUdpSocket(rtpPort + 1, bindAddress, true);
        if (rtcp >= 0) return std::unique_ptr<RtpSocketPair>(new RtpSocketPair(thread, receiver, rtp, rtcp));
        close(rtp);
    }
    throw RtpSocketPairException();
}

std::unique_ptr<RtpSocketPair> RtpSocketPair::OpenMulticast(NetworkThread* thread, Receiver* receiver,
                                                            const std::string& group, uint16_t rtpPort,
                                                            uint16_t rtcpPort, const std::string& localAddress) {
    // Port 0 would bind whatever the system picks, where the group's traffic never arrives.
    if (rtpPort == 0 || rtcpPort == 0) throw RtpSocketPairException();
    const int rtp = OpenGroupSocket(group, rtpPort, localAddress);
    const int rtcp = rtp < 0 ? -1 : OpenGroupSocket(group, rtcpPort, localAddress);
    if (rtcp < 0) {
        if (rtp >= 0) close(rtp);
        throw RtpSocketPairException();
    }
    return std::unique_ptr<RtpSocketPair>(new RtpSocketPair(thread, receiver, rtp, rtcp));
}

RtpSocketPair::RtpSocketPair(NetworkThread* thread, Receiver* receiver, int rtpSocket, int rtcpSocket)
    : thread(thread),
      receiver(receiver),
      rtpSocket(rtpSocket),
      rtcpSocket(rtcpSocket),
      rtpReadable(this, &RtpSocketPair::OnRtpReadable),
      rtcpReadable(this, &RtpSocketPair::OnRtcpReadable) {
    thread->WatchSocket(rtpSocket, &rtpReadable);
    thread->WatchSocket(rtcpSocket, &rtcpReadable);
}

RtpSocketPair::~RtpSocketPair() {
    for (int fd : {rtpSocket, rtcpSocket}) {
        thread->UnwatchSocket(fd);
        close(fd);
    }
}

uint16_t RtpSocketPair::RtpPort() const { return LocalPort(rtpSocket); }

uint16_t RtpSocketPair::RtcpPort() const { return LocalPort(rtcpSocket); }

// One datagram per readiness report; the level-triggered wait reports the socket again while
// more are queued.
int RtpSocketPair::OnRtpReadable(void*) {
    const ssize_t received = recvfrom(rtpSocket, receiveBuffer.data(), receiveBuffer.size(), 0, nullptr, nullptr);
    if (received < 0) return 0;
    if (size_t(received) >= receiveBuffer.size()) {
        ++dropped;
        return 0;
    }
    receiver->ReceiveRtp(std::span<const uint8_t>(receiveBuffer.data(), size_t(received)));
    return 0;
}

int RtpSocketPair::OnRtcpReadable(void*) {
    const ssize_t received = recvfrom(rtcpSocket, receiveBuffer.data(), receiveBuffer.size(), 0, nullptr, nullptr);
    if (received <= 0 || size_t(received) >= receiveBuffer.size()) return 0;
    receiver->ReceiveRtcp(std::span<const uint8_t>(receiveBuffer.data(), size_t(received)));
    return 0;
}

bool RtpSocketPair::SendRtcp(std::span<const uint8_t> packet, const std::string& address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (port == 0 || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
    const ssize_t sent = sendto(rtcpSocket, packet.data(), packet.size(), MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent == ssize_t(packet.size());
}
