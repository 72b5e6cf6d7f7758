"""RTCP that clients send to the camera: receiver reports are logged (--log-rtcp) and every
packet counts as a sign of life of the session it belongs to (--strict-liveness)."""

import threading

import gi

gi.require_version("GstNet", "1.0")
from gi.repository import GstNet  # noqa: E402

from .log import log  # noqa: E402

RTCP_VERSION = 2
RTCP_RR = 201
RR_HEADER_SIZE = 8  # common header and the reporter's SSRC
REPORT_BLOCK_SIZE = 24


def receiver_report_blocks(data):
    """The report blocks of every receiver report in a (compound) RTCP packet, as dicts; a
    packet whose length runs past the data ends the walk.

       0                   1                   2                   3
       0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
      +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
      |V=2|P|    RC   |   PT=RR=201   |             length            |
      |                     SSRC of packet sender                     |
      +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
      |                 SSRC_1 (SSRC of first source)                 |
      | fraction lost |       cumulative number of packets lost       |
      |           extended highest sequence number received           |
      |                      interarrival jitter                      |
      |                         last SR (LSR)                         |
      |                   delay since last SR (DLSR)                  |
    """
    blocks = []
    offset = 0
    while offset + 4 <= len(data):
        first, kind = data[offset], data[offset + 1]
        size = 4 * (int.from_bytes(data[offset + 2:offset + 4], "big") + 1)
        if first >> 6 != RTCP_VERSION or offset + size > len(data):
            break
        if kind == RTCP_RR:
            for i in range(first & 0x1F):
                at = offset + RR_HEADER_SIZE + i * REPORT_BLOCK_SIZE
                if at + REPORT_BLOCK_SIZE > offset + size:
                    break
                blocks.append(_report_block(data[at:at + REPORT_BLOCK_SIZE]))
        offset += size
    return blocks


def _report_block(block):
    def word(n):
        return int.from_bytes(block[4 * n:4 * n + 4], "big")
    return {
        "ssrc": word(0),
        "fraction": block[4],
        "lost": int.from_bytes(block[5:8], "big", signed=True),
        "highest": word(2),
        "jitter": word(3),
        "lsr": word(4),
        "dlsr": word(5),
    }


def report_line(session_id, block):
    return (f"rr session={session_id} ssrc=0x{block['ssrc']:08x} fraction={block['fraction']} "
            f"lost={block['lost']} highest={block['highest']} jitter={block['jitter']} "
            f"lsr=0x{block['lsr']:08x} dlsr={block['dlsr']}")


class ClientRtcp:
    """Finds the session of each RTCP packet a media receives. GStreamer marks every incoming
    RTCP buffer with its origin: the client's address and port for UDP, and for TCP interleaved
    the client's address and the remote port of its connection, just as the transport that the
    SETUP made records them."""

    def __init__(self, log_reports, liveness):
        self.log_reports = log_reports
        self.liveness = liveness  # StrictLiveness or None
        self.lock = threading.Lock()
        self.origins = {}  # (stream, "address:port") -> session id

    def watch(self, media):
        """Follows the RTCP of every stream of a prepared media."""
        for i in range(media.n_streams()):
            stream = media.get_stream(i)
            stream.get_rtpsession().connect("on-receiving-rtcp", self._received, stream)

    def transport_set_up(self, session_id, stream, transport):
        with self.lock:
            for port in {transport.client_port.min, transport.client_port.max}:
                self.origins[(stream, f"{transport.destination}:{port}")] = session_id

    def session_ended(self, session_id):
        with self.lock:
            self.origins = {k: v for k, v in self.origins.items() if v != session_id}

    def _received(self, _rtpsession, buffer, stream):
        meta = GstNet.buffer_get_net_address_meta(buffer)
        session_id = None
        if meta is not None:
            origin = f"{meta.addr.get_address().to_string()}:{meta.addr.get_port()}"
            with self.lock:
                session_id = self.origins.get((stream, origin))
        if session_id is not None and self.liveness is not None:
            self.liveness.touch(session_id)
        if self.log_reports:
            for block in receiver_report_blocks(buffer.extract_dup(0, buffer.get_size())):
                log(report_line(session_id or "-", block))
