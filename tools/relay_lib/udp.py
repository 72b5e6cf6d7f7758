"""A pair of UDP sockets (RTP on an even port, RTCP on the next) on one side of the relay."""

import asyncio
import random
import socket

PORT_TRIES = 100
LOWEST_PORT, HIGHEST_PORT = 20000, 60000
MAX_DATAGRAM = 65535


class UdpPair:
    """Receives on its two ports and hands what comes to its partner pair, which sends it on to
    its own peer. `rtp_filter` (camera side, video) takes RTP instead of the partner."""

    def __init__(self, bind):
        self._sockets = self._bind_pair(bind)
        self.ports = tuple(sock.getsockname()[1] for sock in self._sockets)
        self._peer = None
        self._partner = None
        self.rtp_filter = None
        loop = asyncio.get_event_loop()
        for number, sock in enumerate(self._sockets):
            loop.add_reader(sock.fileno(), self._receive, number)

    @staticmethod
    def _bind_pair(bind):
        for _ in range(PORT_TRIES):
            port = random.randrange(LOWEST_PORT, HIGHEST_PORT, 2)
            pair = []
            try:
                for offset in (0, 1):
                    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    pair.append(sock)
                    sock.bind((bind, port + offset))
                    sock.setblocking(False)
                return pair
            except OSError:
                for sock in pair:
                    sock.close()
        raise OSError(f"no free pair of UDP ports on {bind} after {PORT_TRIES} tries")

    def connect(self, host, ports, partner):
        self._peer = (host, ports)
        self._partner = partner

    def _receive(self, number):
        for _ in range(64):  # bounded per wake-up; the loop comes back while more is queued
            try:
                data = self._sockets[number].recv(MAX_DATAGRAM)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            if self._partner is None:
                continue
            if number == 0 and self.rtp_filter is not None:
                self.rtp_filter(data)
            else:
                self._partner.send(number, data)

    def send(self, number, data):
        if self._peer is None:
            return
        host, ports = self._peer
        try:
            self._sockets[number].sendto(data, (host, ports[number]))
        except OSError:
            pass  # nobody listening yet, or any more: as a network would

    def send_rtp(self, data):
        self.send(0, data)

    def close(self):
        loop = asyncio.get_event_loop()
        for sock in self._sockets:
            if sock.fileno() >= 0:
                loop.remove_reader(sock.fileno())
                sock.close()
