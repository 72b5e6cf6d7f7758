"""The RTCP sender reports of a media's video, rewritten where they leave rtpbin: on its
send_rtcp_src pad, before the server's tee hands them to the UDP sinks and to the TCP
(interleaved) clients alike. --no-sender-reports, --sr-wall-offset, --sr-wall-ppm,
--sr-wall-step and --log-sr."""

import threading
from fractions import Fraction

from gi.repository import Gst

from .log import log
from .streamfaults import Repusher, Steps, rebuilt

RTCP_VERSION = 2
RTCP_SR, RTCP_RR = 200, 201
SR_NTP = 8  # NTP timestamp: bytes 8..15 of a sender report, RTP timestamp 16..19
SR_SENDER_INFO = 20  # NTP, RTP timestamp, packet and octet counts
NTP_UNIX_OFFSET_S = 2_208_988_800  # 1900 to 1970
NTP_ONE_SECOND = 1 << 32
NTP_WRAP = 1 << 64


def unix_to_ntp(seconds):
    return int((seconds + NTP_UNIX_OFFSET_S) * NTP_ONE_SECOND) % NTP_WRAP


def rtcp_packets(data):
    """(offset, size, packet type) of each packet of a compound RTCP packet; a packet whose
    length runs past the data ends the walk."""
    offset = 0
    while offset + 4 <= len(data):
        size = 4 * (int.from_bytes(data[offset + 2:offset + 4], "big") + 1)
        if data[offset] >> 6 != RTCP_VERSION or offset + size > len(data):
            return
        yield offset, size, data[offset + 1]
        offset += size


def as_receiver_report(sr):
    """A sender report made a receiver report: the same sender SSRC and report blocks, without
    the sender information, as RFC 3550 has a participant that sends nothing report.

       0                   1                   2                   3
       0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
      +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
      |V=2|P|    RC   |   PT=SR=200   |             length            |
      |                         SSRC of sender                        |
      |              NTP timestamp, most significant word             |
      |             NTP timestamp, least significant word             |
      |                         RTP timestamp                         |
      |                     sender's packet count                     |
      |                      sender's octet count                     |
      +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
      |                 report blocks, 24 bytes each                  |
    """
    body = sr[4:8] + sr[8 + SR_SENDER_INFO:]
    words = len(body) // 4
    return bytes([sr[0], RTCP_RR]) + words.to_bytes(2, "big") + body


class WallClockFault:
    """The NTP time a sender report should carry for the true one: ahead by --sr-wall-offset,
    running --sr-wall-ppm fast from the media's first frame, plus the --sr-wall-step steps
    due. NTP times are 64-bit fixed point (32.32 seconds)."""

    def __init__(self, clock, offset_ms, ppm, steps):
        self.clock = clock
        self.offset = Fraction(offset_ms or 0, 1000)
        self.ppm = Fraction(ppm or 0).limit_denominator(1_000_000) / 1_000_000
        self.steps = Steps(steps, lambda ms, at: f"sender report clock stepped {ms} ms after {at:.3f} s")

    def shift(self, ntp):
        """The seconds to add to true NTP time `ntp`."""
        seconds = self.offset
        if self.ppm and self.clock.first_wall is not None:
            since_first = ((ntp - unix_to_ntp(self.clock.first_wall) + NTP_WRAP // 2) % NTP_WRAP) - NTP_WRAP // 2
            seconds += Fraction(since_first, NTP_ONE_SECOND) * self.ppm
        return seconds + Fraction(self.steps.ms_at(self.clock.elapsed_now()), 1000)


class SenderReports:
    """Rewrites (or removes) the sender reports in every RTCP packet of one RTP session and
    prints a line for each one sent."""

    def __init__(self, drop, wall):
        self.drop = drop
        self.wall = wall  # WallClockFault or None
        self.pusher = Repusher()
        self.lock = threading.Lock()

    def attach(self, media, stream_index):
        """On `prepared`: rtpbin has its pads then, and has sent no RTCP yet."""
        media.connect("prepared", lambda m: self._attach_prepared(m, stream_index))

    def _attach_prepared(self, media, stream_index):
        rtpbin = _rtpbin_of(media)
        pad = rtpbin.get_static_pad(f"send_rtcp_src_{stream_index}") if rtpbin is not None else None
        if pad is None:
            log(f"sender reports: no RTCP pad for stream {stream_index}; left as they are")
            return
        pad.add_probe(Gst.PadProbeType.BUFFER, self._probe)

    def rewrite(self, data):
        """The compound packet with its sender reports rewritten, and the log lines for them."""
        out = bytearray()
        lines = []
        end = 0
        for offset, size, kind in rtcp_packets(data):
            end = offset + size
            packet = data[offset:offset + size]
            if kind == RTCP_SR and size >= 8 + SR_SENDER_INFO:
                if self.drop:
                    packet = as_receiver_report(packet)
                else:
                    ntp = int.from_bytes(packet[SR_NTP:SR_NTP + 8], "big")
                    shift = self.wall.shift(ntp) if self.wall is not None else Fraction(0)
                    new = (ntp + round(shift * NTP_ONE_SECOND)) % NTP_WRAP
                    packet = packet[:SR_NTP] + new.to_bytes(8, "big") + packet[SR_NTP + 8:]
                    rtp = int.from_bytes(packet[16:20], "big")
                    lines.append(f"sender report ntp=0x{new:016x} rtp={rtp} offset_ms={float(shift * 1000):.3f}")
            out += packet
        return bytes(out + data[end:]), lines

    def _probe(self, pad, info):
        if self.pusher.passing():
            return Gst.PadProbeReturn.OK
        buffer = info.get_buffer()
        data = buffer.extract_dup(0, buffer.get_size())
        with self.lock:
            new, lines = self.rewrite(data)
        for line in lines:
            log(line)
        if new == data:
            return Gst.PadProbeReturn.OK
        return self.pusher.replace(pad, rebuilt(buffer, new))


def _rtpbin_of(media):
    pipeline = media.get_element().get_parent()
    if pipeline is None:
        return None
    found = None
    iterator = pipeline.iterate_elements()
    while True:
        result, element = iterator.next()
        if result != Gst.IteratorResult.OK:
            break
        if element.get_factory() is not None and element.get_factory().get_name() == "rtpbin":
            found = element
    return found
