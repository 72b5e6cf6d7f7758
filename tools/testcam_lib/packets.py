"""Rewrites the packets leaving a media's video payloader: --drop-every and --marker-on-params."""

import threading

from gi.repository import Gst

from .nalunits import only_non_picture

RTP_FIXED_HEADER = 12
MARKER_BIT = 0x80


def _with_marker(packet, data):
    """A new packet like `packet` (bytes `data`) with the marker bit set. Buffers made in Python
    are never writable (the bindings hold a second reference), so the bytes are changed first."""
    marked = Gst.Buffer.new_wrapped(data[:1] + bytes([data[1] | MARKER_BIT]) + data[2:])
    marked.pts, marked.dts, marked.duration = packet.pts, packet.dts, packet.duration
    marked.offset, marked.offset_end = packet.offset, packet.offset_end
    return marked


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

    def __init__(self, faults, codec, marker_on_params):
        self.faults = faults
        self.codec = codec
        self.mark = marker_on_params and codec in ("h264", "h265")
        self.repushing = set()  # threads re-pushing packets taken out of a probe

    def attach(self, payloader):
        payloader.get_static_pad("src").add_probe(
            Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self._probe)

    def _rewrite(self, packet):
        """The packet to send in place of `packet` (itself when unchanged), or None to drop it."""
        if self.faults is not None and self.faults.drop_next():
            return None
        if self.mark:
            data = packet.extract_dup(0, packet.get_size())
            payload = _payload(data)
            if payload is not None and only_non_picture(payload, self.codec) and not data[1] & MARKER_BIT:
                packet = _with_marker(packet, data)
        return packet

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
        rewritten = [self._rewrite(p) for p in packets]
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
