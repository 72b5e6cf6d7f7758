#include "common/SocketHelpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
