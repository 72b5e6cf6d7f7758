#pragma once

#include <cstdint>
#include <optional>

/// Opens a non-blocking UDP socket bound to port (host order, 0 = any) on bindAddress (null,
/// empty or "0.0.0.0" = every interface). Returns the descriptor, or -1. `reuse` lets other
/// sockets asking the same bind the port: only for receivers of a multicast group, since the
/// socket bound last takes a unicast port's datagrams.
int OpenUdpSocket(uint16_t port, const char* bindAddress, bool reuse);

/// The receive-buffer size given to every UDP socket opened from now on; 0 keeps the system's.
void SetReceiveBufferSize(int bytes);
int ReceiveBufferSize();
