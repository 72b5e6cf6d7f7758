#include "session/RtpSocketPair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "common/SocketHelpers.h"
#include "common/TimeHelpers.h"
#include "eventloop/NetworkThread.h"

namespace {

/// Room for a batch of datagrams, each with the kernel's drop count and receive time beside it.
struct Batch {
    static constexpr size_t kControlBytes = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec));
    std::array<std::array<uint8_t, RtpSocketPair::kReceiveBufferBytes>, RtpSocketPair::kBatchDatagrams> data;
    std::array<std::array<uint8_t, kControlBytes>, RtpSocketPair::kBatchDatagrams> control;
    std::array<iovec, RtpSocketPair::kBatchDatagrams> vectors;
    std::array<mmsghdr, RtpSocketPair::kBatchDatagrams> headers;
    // Headers the last read filled in; the others are as Ready left them.
    size_t used = RtpSocketPair::kBatchDatagrams;

    // Makes the headers ready for a read. A read writes only the headers of the datagrams it
    // returns, so only those are set again: most reads return a few of the batch's places.
    void Ready() {
        for (size_t i = 0; i < used; ++i) {
            vectors[i] = iovec{data[i].data(), data[i].size()};
            msghdr& header = headers[i].msg_hdr;
            header = msghdr{};
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_control = control[i].data();
            header.msg_controllen = control[i].size();
        }
        used = 0;
    }
};

// Every pair and session of a network thread shares it: each batch is dispatched to completion
// before the next is read. On the heap, made by the first read: it is too large for a thread's
// static storage, and threads that never read need none.
Batch& ThreadBatch() {
    thread_local std::unique_ptr<Batch> batch;
    if (!batch) batch = std::make_unique<Batch>();
    return *batch;
}

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The kernel's count of datagrams dropped on the socket, when the datagram carries it.
bool DropCount(msghdr& header, uint32_t& count) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof count)) {
            std::memcpy(&count, CMSG_DATA(c), sizeof count);
            return true;
        }
    }
    return false;
}

// When the kernel took the datagram, moved from the wall clock it reports onto the monotonic
// one by `offsetNs`; zero when it did not say.
timespec KernelArrival(msghdr& header, int64_t offsetNs) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec wall{};
            std::memcpy(&wall, CMSG_DATA(c), sizeof wall);
            const int64_t monotonic = Nanoseconds(wall) + offsetNs;
            if (monotonic <= 0) return timespec{};
            return timespec{time_t(monotonic / 1'000'000'000), long(monotonic % 1'000'000'000)};
        }
    }
    return timespec{};
}

uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool AnyInterface(const std::string& address) { return address.empty() || address == "0.0.0.0"; }

// A socket on `port` that has joined `group` on the interface of `localAddress`; -1 on failure.
// Receivers of one group share its port, so this one socket kind may share it.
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
        // Never shared: with SO_REUSEADDR two sessions could bind one port, and the one bound
        // last would take the other's datagrams.
        const int rtp = OpenUdpSocket(0, bindAddress, false);
        if (rtp < 0) break;
        const uint16_t rtpPort = LocalPort(rtp);
        // The port above 65535 does not exist; ask the system for another.
        const int rtcp = rtpPort == 0 || rtpPort == 65535 ? -1 : OpenUdpSocket(rtpPort + 1, bindAddress, false);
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
    // Each datagram then tells how many the kernel dropped for a full buffer: loss in this
    // host, apart from loss on the network. Without it the count stays 0.
    const int on = 1;
    (void)setsockopt(rtpSocket, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // Jitter is measured from when the kernel took each datagram: a batch read at once would
    // otherwise look smoother than the network, and a busy host rougher.
    (void)setsockopt(rtpSocket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    thread->WatchSocket(rtpSocket, &rtpReadable);
    thread->WatchSocket(rtcpSocket, &rtcpReadable);
}

RtpSocketPair::~RtpSocketPair() {
    if (dispatching != nullptr) *dispatching = false;
    for (int fd : {rtpSocket, rtcpSocket}) {
        thread->UnwatchSocket(fd);
        close(fd);
    }
}

uint16_t RtpSocketPair::RtpPort() const { return LocalPort(rtpSocket); }

uint16_t RtpSocketPair::RtcpPort() const { return LocalPort(rtcpSocket); }

// Everything queued, in batches, up to a bound per readiness report.
int RtpSocketPair::OnRtpReadable(void*) {
    bool alive = true;
    dispatching = &alive;
    Batch& batch = ThreadBatch();
    for (int round = 0; round < kBatchesPerWakeUp; ++round) {
        batch.Ready();
        const int received = recvmmsg(rtpSocket, batch.headers.data(), kBatchDatagrams, MSG_DONTWAIT, nullptr);
        if (received <= 0) break;
        // One more than it returned: a datagram that failed may have left its header written.
        batch.used = std::min(size_t(received) + 1, kBatchDatagrams);
        const int64_t offsetNs = Nanoseconds(MonotonicNow()) - Nanoseconds(RealtimeNow());
        for (int i = 0; i < received; ++i) {
            mmsghdr& message = batch.headers[size_t(i)];
            if (uint32_t count = 0; DropCount(message.msg_hdr, count) && count != kernelDropCount) {
                // A running count of the socket; the difference survives its wrap.
                const uint32_t added = count - kernelDropCount;
                kernelDropCount = count;
                kernelDrops += added;
                receiver->ReceiveKernelDrops(added);
                if (!alive) return 0;
            }
            if (message.msg_len >= kReceiveBufferBytes || (message.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                ++dropped;
                continue;
            }
            receiver->ReceiveRtp(std::span<const uint8_t>(batch.data[size_t(i)].data(), message.msg_len),
                                 KernelArrival(message.msg_hdr, offsetNs));
            if (!alive) return 0;
        }
        if (size_t(received) < kBatchDatagrams) break;
    }
    dispatching = nullptr;
    return 0;
}

int RtpSocketPair::OnRtcpReadable(void*) {
    auto& buffer = ThreadBatch().data[0];
    const ssize_t received = recvfrom(rtcpSocket, buffer.data(), buffer.size(), 0, nullptr, nullptr);
    if (received <= 0 || size_t(received) >= buffer.size()) return 0;
    receiver->ReceiveRtcp(std::span<const uint8_t>(buffer.data(), size_t(received)));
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
