"""Rewrites the packets leaving a media's video payloader: --drop-every, --marker-on-params, and
the timestamps of --ts-jump and --rtp-clock-ppm."""

import threading

from gi.repository import Gst

from .nalunits import only_non_picture
from .streamfaults import rebuilt

RTP_FIXED_HEADER = 12
MARKER_BIT = 0x80


def _payload(data):
    """The RTP payload of a packet's bytes, or None when the header does not fit."""
    if len(data) < RTP_FIXED_HEADER:
        return None
    offset = RTP_FIXED_HEADER + 4 * (data[0] & 0x0F)
    if data[0] & 0x10:  # header extension: 16-bit profile, 16-bit length in words
        if len(data) < offset + 4:
            return None
        offset += 4 + 4 * int.from_bytes(data[offset + 2:offset + 4], "big")
    end = len(data) - (data[-1] if data[0] & 0x20 else 0)  # padding
    return data[offset:end] if offset <= end else None


class PacketRewriter:
    """Drops and marks packets of one media's video stream. `faults` counts the drops (or is
    None); `codec` is h264, h265 or jpeg; marking applies to the two video codecs only."""

    def __init__(self, faults, codec, marker_on_params, timestamps=None):
        self.faults = faults
        self.codec = codec
        self.mark = marker_on_params and codec in ("h264", "h265")
        self.timestamps = timestamps  # streamfaults.TimestampRewriter or None
        self.repushing = set()  # threads re-pushing packets taken out of a probe

    def attach(self, payloader):
        payloader.get_static_pad("src").add_probe(
            Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self._probe)

    def _rewrite(self, pad, packet):
        """The packet to send in place of `packet` (itself when unchanged), or None to drop it."""
        if self.faults is not None and self.faults.drop_next():
            return None
        if not (self.mark or self.timestamps):
            return packet
        data = bytearray(packet.extract_dup(0, packet.get_size()))
        changed = False
        if self.mark:
            payload = _payload(data)
            if payload is not None and only_non_picture(payload, self.codec) and not data[1] & MARKER_BIT:
                data[1] |= MARKER_BIT
                changed = True
        if self.timestamps is not None and self.timestamps.rewrite_packet(data, pad, packet):
            changed = True
        return rebuilt(packet, bytes(data)) if changed else packet

    def _probe(self, pad, info):
        thread = threading.get_ident()
        if thread in self.repushing:  # one of ours coming back through the probe
            return Gst.PadProbeReturn.OK
        if info.type & Gst.PadProbeType.BUFFER:
            packets = [info.get_buffer()]
        else:
            # Payloaders push fragments as lists; taken apart, every packet counts once.
            packets = info.get_buffer_list()
            packets = [packets.get(i) for i in range(packets.length())]
        rewritten = [self._rewrite(pad, p) for p in packets]
        if len(packets) == 1 and rewritten[0] is packets[0]:
            return Gst.PadProbeReturn.OK
        self.repushing.add(thread)
        try:
            for original, packet in zip(packets, rewritten):
                if packet is not None:
                    # The probe's own buffers go away with DROP; push references of our own.
                    pad.push(packet.copy() if packet is original else packet)
        finally:
            self.repushing.discard(thread)
        return Gst.PadProbeReturn.DROP
