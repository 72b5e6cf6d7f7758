/*
 * Maps transports to their words and back through one constant table. Both lookups scan it in
 * order and return a pointer to a static row, so callers never free it.
 */
#include "app/TransportWords.h"

namespace {

// "udpm" followed by anything else matches no row, so it is refused rather than read as tcp.
constexpr TransportWords kTransports[] = {
    {StreamTransport::UdpUnicast, "udp", 0, nullptr, "UDP"},
    {StreamTransport::UdpMulticast, "udpm", 0, "multicast", "multicast"},
    {StreamTransport::RtspInterleaved, "tcp", 3, nullptr, "TCP"},
    {StreamTransport::HttpMultipart, "http", 4, "multipart JPEG", "HTTP"},
};

}  // namespace

std::span<const TransportWords> AllTransportWords() { return kTransports; }

const TransportWords* ParseTransportWord(std::string_view word) {
    for (const TransportWords& row : kTransports) {
        // With prefix 3, "tcpx" still selects the "tcp" row; a shorter word such as "tc" fails the
        // comparison.
        if (row.prefix == 0 ? word == row.option : word.substr(0, row.prefix) == row.option) return &row;
    }
    return nullptr;
}

const TransportWords* FindTransportWords(int32_t transport) {
    for (const TransportWords& row : kTransports) {
        if (static_cast<int32_t>(row.transport) == transport) return &row;
    }
    return nullptr;
}
