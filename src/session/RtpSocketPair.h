#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "eventloop/Callback.h"

class NetworkThread;

/// Thrown when either socket of a pair cannot be set up.
class RtpSocketPairException : public std::exception {
public:
    const char* what() const noexcept override { return "RTP socket pair set-up failed"; }
};

/// The two UDP sockets, RTP and RTCP, of a stream received over UDP, watched by the network
/// thread. RTP and RTCP datagrams go to the receiver; receiver reports go out of the RTCP one.
class RtpSocketPair {
public:
    /// Where each RTP datagram goes; the bytes are valid only during the call.
    class Receiver {
    public:
        virtual ~Receiver() = default;
        /// `arrival` is when the kernel took the datagram, on the monotonic clock; zero when
        /// the kernel did not say.
        virtual void ReceiveRtp(std::span<const uint8_t> datagram, const timespec& arrival) = 0;
        /// Each RTCP datagram, valid only during the call.
        virtual void ReceiveRtcp(std::span<const uint8_t> datagram) {}
        /// RTP datagrams the kernel dropped for a full receive buffer since the last report.
        virtual void ReceiveKernelDrops(uint32_t count) {}
    };

    /// One buffer per datagram of a batch serves every pair. It holds the largest UDP payload,
    /// so no datagram is ever cut: a camera filling a 1500-byte Ethernet frame sends 1472 bytes.
    static constexpr size_t kReceiveBufferBytes = 65536;
    /// Datagrams taken from the RTP socket by one system call.
    static constexpr size_t kBatchDatagrams = 32;
    /// Batches read per readiness report: a busy stream leaves the others their turn, and the
    /// level-triggered wait reports it again while more are queued.
    static constexpr int kBatchesPerWakeUp = 4;
    /// How many system-chosen RTP ports are tried before giving up on finding the port above
    /// one free for RTCP.
    static constexpr int kUnicastAttempts = 4;

    /// RTP on a port the system chooses and RTCP on the port above it, both on localAddress.
    /// Throws RtpSocketPairException.
    static std::unique_ptr<RtpSocketPair> OpenUnicast(NetworkThread* thread, Receiver* receiver,
                                                      const std::string& localAddress, int attempts = kUnicastAttempts);
    /// Both ports joined to the group on the interface of localAddress (any interface when it is
    /// empty or "0.0.0.0"). Throws RtpSocketPairException, also for port 0.
    static std::unique_ptr<RtpSocketPair> OpenMulticast(NetworkThread* thread, Receiver* receiver,
                                                        const std::string& group, uint16_t rtpPort, uint16_t rtcpPort,
                                                        const std::string& localAddress);

    ~RtpSocketPair();
    RtpSocketPair(const RtpSocketPair&) = delete;
    RtpSocketPair& operator=(const RtpSocketPair&) = delete;

    uint16_t RtpPort() const;
    uint16_t RtcpPort() const;
    /// Sends an RTCP packet from the RTCP socket to `address` (IPv4 text) and `port`; false
    /// when it did not go out whole.
    bool SendRtcp(std::span<const uint8_t> packet, const std::string& address, uint16_t port);
    /// Datagrams dropped because they filled the buffer or could not be read.
    uint64_t Dropped() const { return dropped; }
    /// RTP datagrams the kernel dropped for a full receive buffer, as far as reported by the
    /// datagrams read since (the kernel tells the count with each one).
    uint64_t KernelDrops() const { return kernelDrops; }

private:
    RtpSocketPair(NetworkThread* thread, Receiver* receiver, int rtpSocket, int rtcpSocket);
    int OnRtpReadable(void* watch);
    int OnRtcpReadable(void* watch);

    NetworkThread* thread;
    Receiver* receiver;
    int rtpSocket = -1;
    int rtcpSocket = -1;
    MethodCallback<RtpSocketPair> rtpReadable;
    MethodCallback<RtpSocketPair> rtcpReadable;
    uint64_t dropped = 0;
    uint64_t kernelDrops = 0;
    /// The kernel's running count of drops on the RTP socket, as last reported.
    uint32_t kernelDropCount = 0;
    /// Set while RTP datagrams are handed on: a receiver may delete the pair meanwhile.
    bool* dispatching = nullptr;
};
