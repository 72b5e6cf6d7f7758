"""--params-only-in-sdp: takes the parameter sets out of the coded H.264/H.265 stream before the
payloader, so that a client finds them only in the SDP (sprop-parameter-sets, sprop-vps/sps/pps),
as some cameras and relays send them. The payloader still learns them from the caps' codec_data,
and the RTP sequence numbers stay without a gap since nothing is dropped after it."""

import threading

from gi.repository import Gst

# H.264: SPS, PPS; H.265: VPS, SPS, PPS.
PARAMETER_SETS = {"h264": frozenset({7, 8}), "h265": frozenset({32, 33, 34})}
DEFAULT_LENGTH_SIZE = 4


def nal_type(unit, codec):
    return unit[0] & 0x1F if codec == "h264" else (unit[0] >> 1) & 0x3F


def length_size(caps, codec):
    """Bytes of the length before each NAL unit: lengthSizeMinusOne + 1 of the avcC (byte 4) or
    hvcC (byte 21) record in the caps' codec_data."""
    if caps is None or caps.get_size() == 0:
        return DEFAULT_LENGTH_SIZE
    structure = caps.get_structure(0)
    if not structure.has_field("codec_data"):
        return DEFAULT_LENGTH_SIZE
    record = structure.get_value("codec_data")
    data = record.extract_dup(0, record.get_size())
    at = 4 if codec == "h264" else 21
    return (data[at] & 0x03) + 1 if len(data) > at else DEFAULT_LENGTH_SIZE


def split_units(data, size):
    """The NAL units of a length-prefixed access unit, or None when the lengths do not add up."""
    units = []
    at = 0
    while at < len(data):
        if at + size > len(data):
            return None
        length = int.from_bytes(data[at:at + size], "big")
        at += size
        if length == 0 or at + length > len(data):
            return None
        units.append(data[at:at + length])
        at += length
    return units


class ParameterSetStripper:
    """A probe on the src pad of the element feeding the payloader (length-prefixed access
    units): an access unit with parameter sets is pushed again without them."""

    def __init__(self, codec):
        self.codec = codec
        self.removed = PARAMETER_SETS[codec]
        self.repushing = set()  # threads pushing a rewritten access unit through the probe

    def attach(self, element):
        element.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self._probe)

    def _probe(self, pad, info):
        thread = threading.get_ident()
        if thread in self.repushing:
            return Gst.PadProbeReturn.OK
        buffer = info.get_buffer()
        size = length_size(pad.get_current_caps(), self.codec)
        units = split_units(buffer.extract_dup(0, buffer.get_size()), size)
        if units is None:
            return Gst.PadProbeReturn.OK
        kept = [unit for unit in units if nal_type(unit, self.codec) not in self.removed]
        if len(kept) == len(units) or not kept:
            return Gst.PadProbeReturn.OK
        stripped = Gst.Buffer.new_wrapped(b"".join(len(unit).to_bytes(size, "big") + unit for unit in kept))
        stripped.pts, stripped.dts, stripped.duration = buffer.pts, buffer.dts, buffer.duration
        stripped.offset, stripped.offset_end = buffer.offset, buffer.offset_end
        stripped.set_flags(buffer.get_flags())
        self.repushing.add(thread)
        try:
            pad.push(stripped)
        finally:
            self.repushing.discard(thread)
        return Gst.PadProbeReturn.DROP
