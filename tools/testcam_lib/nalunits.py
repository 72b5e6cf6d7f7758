"""Which NAL units an H.264 (RFC 6184) or H.265 (RFC 7798) RTP payload carries."""

# NAL unit types that belong to no picture: SEI, SPS, PPS, access unit delimiter (H.264);
# VPS, SPS, PPS, access unit delimiter, prefix and suffix SEI (H.265).
H264_NON_PICTURE = frozenset({6, 7, 8, 9})
H265_NON_PICTURE = frozenset({32, 33, 34, 35, 39, 40})
H264_STAP_A, H264_FU_A = 24, 28
H265_AP, H265_FU = 48, 49


def _aggregated(payload, header_size, type_of):
    """Types of the units of an aggregation packet: a 16-bit size before each unit."""
    types = []
    offset = header_size
    while offset + 2 < len(payload):
        size = int.from_bytes(payload[offset:offset + 2], "big")
        offset += 2
        if size == 0 or offset + size > len(payload):
            return None  # malformed: claim nothing about it
        types.append(type_of(payload, offset))
        offset += size
    return types or None


def nal_types(payload, codec):
    """The NAL unit types a payload carries (the fragmented unit's type for a fragment), or
    None when the payload is too short or not understood."""
    if codec == "h264":
        if len(payload) < 1:
            return None
        kind = payload[0] & 0x1F
        if kind == H264_STAP_A:
            return _aggregated(payload, 1, lambda p, at: p[at] & 0x1F)
        if kind == H264_FU_A:
            return [payload[1] & 0x1F] if len(payload) > 1 else None
        return [kind]
    if codec == "h265":
        if len(payload) < 2:
            return None
        kind = (payload[0] >> 1) & 0x3F
        if kind == H265_AP:
            return _aggregated(payload, 2, lambda p, at: (p[at] >> 1) & 0x3F)
        if kind == H265_FU:
            return [payload[2] & 0x3F] if len(payload) > 2 else None
        return [kind]
    return None


def only_non_picture(payload, codec):
    """Whether a payload holds nothing but parameter sets, SEI or access unit delimiters."""
    types = nal_types(payload, codec)
    allowed = H264_NON_PICTURE if codec == "h264" else H265_NON_PICTURE
    return bool(types) and all(t in allowed for t in types)
