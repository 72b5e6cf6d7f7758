#include "common/SocketHelpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {
// Set once by the command line, read by whichever thread opens a socket.
std::atomic<int> receiveBufferSize{0};
}  // namespace

void SetReceiveBufferSize(int bytes) { receiveBufferSize.store(bytes, std::memory_order_relaxed); }

int ReceiveBufferSize() { return receiveBufferSize.load(std::memory_order_relaxed); }

int OpenUdpSocket(uint16_t port, const char* bindAddress, bool reuse) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (reuse) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            close(fd);
            return -1;
        }
    }
    if (int size = ReceiveBufferSize(); size != 0) {
        // The kernel caps the size; a refusal still leaves a usable socket.
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    (void)fcntl(fd, F_SETFL, O_NONBLOCK);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    bool any = bindAddress == nullptr || *bindAddress == '\0' || std::strcmp(bindAddress, "0.0.0.0") == 0;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // inet_addr would read a malformed text as 255.255.255.255, which binds on Linux.
    if ((!any && inet_aton(bindAddress, &address.sin_addr) == 0) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::optional<uint64_t> BytesReadFromSocket(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    int waiting = 0;
    if (ioctl(fd, SIOCINQ, &waiting) != 0 || waiting < 0) return std::nullopt;
    uint64_t received = info.tcpi_bytes_received;
    // The kernel counts the peer's FIN as one byte received, although no read ever returns it.
    // States after the FIN arrived (the kernel's numbering; linux/tcp.h does not name them).
    constexpr uint8_t kTimeWait = 6, kCloseWait = 8, kLastAck = 9, kClosing = 11;
    const uint8_t state = info.tcpi_state;
    if ((state == kTimeWait || state == kCloseWait || state == kLastAck || state == kClosing) && received > 0) --received;
    return received - uint64_t(waiting);
}
