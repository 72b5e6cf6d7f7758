"""Edits RTSP answers on their way out: the --content-base styles of the DESCRIBE answer and
--declared-fps's a=framerate in its SDP, --multicast-answer-without-word's Transport of a
multicast SETUP answer and --other-client-ports's of a unicast one."""

import re
import warnings

from gi.repository import GstRtsp

from .log import log

CONTENT_BASE = GstRtsp.RTSPHeaderField.CONTENT_BASE
TRANSPORT = GstRtsp.RTSPHeaderField.TRANSPORT
# A media-level control that is neither "*" nor already absolute.
RELATIVE_CONTROL = re.compile(rb"^a=control:(?!\*|rtsps?://)(\S+)", re.MULTILINE | re.IGNORECASE)


def with_content_base_style(message, style):
    """Applies a --content-base style to a DESCRIBE answer (the one answer with Content-Base)."""
    ok, base = message.get_header(CONTENT_BASE, 0)
    if ok != GstRtsp.RTSPResult.OK or style == "default":
        return
    if style == "none":
        message.remove_header(CONTENT_BASE, -1)
    elif style == "no-slash":
        message.remove_header(CONTENT_BASE, -1)
        message.add_header(CONTENT_BASE, base.rstrip("/"))
    elif style == "absolute":
        ok, body = message.get_body()
        if ok == GstRtsp.RTSPResult.OK and body:
            prefix = (base if base.endswith("/") else base + "/").encode("utf-8")
            message.set_body(RELATIVE_CONTROL.sub(lambda m: b"a=control:" + prefix + m.group(1), bytes(body)))


def framerate_text(fps):
    """N/M as a decimal of at most three places: 30, 12.5, 29.97."""
    num, den = fps
    return f"{num / den:.3f}".rstrip("0").rstrip(".")


def with_framerate(sdp, text):
    """An SDP whose video section says `a=framerate:TEXT` in place of the rate GStreamer writes
    there from the caps (or last, without one); None without a video section."""
    lines = sdp.split(b"\r\n")
    video = next((i for i, line in enumerate(lines) if line.startswith(b"m=video ")), None)
    if video is None:
        return None
    end = next((i for i in range(video + 1, len(lines)) if lines[i].startswith(b"m=") or not lines[i]),
               len(lines))
    section = [line for line in lines[video:end] if not line.startswith(b"a=framerate:")]
    at = next((i for i, line in enumerate(lines[video:end]) if line.startswith(b"a=framerate:")),
              len(section))
    section.insert(at, b"a=framerate:" + text.encode("ascii"))
    return b"\r\n".join(lines[:video] + section + lines[end:])


def with_declared_framerate(message, fps):
    """Adds a=framerate to the video section of a DESCRIBE answer's SDP; other answers are left alone."""
    ok, body = message.get_body()
    if ok != GstRtsp.RTSPResult.OK or not body:
        return
    text = framerate_text(fps)
    sdp = with_framerate(bytes(body), text)
    if sdp is not None:
        message.set_body(sdp)
        log(f"declared framerate {text}")


def without_multicast_word(message):
    """Rewrites a multicast SETUP answer's Transport as VLC writes it, without the word
    "multicast" (RFC 2326 makes multicast the default): RTP/AVP/UDP;destination=GROUP;
    port=A-B;ttl=T;mode=play. Any other answer is left alone."""
    ok, transport = message.get_header(TRANSPORT, 0)
    if ok != GstRtsp.RTSPResult.OK or not transport:
        return
    fields = [field.strip() for field in transport.split(";")]
    if "multicast" not in (field.lower() for field in fields):
        return
    values = dict(field.split("=", 1) for field in fields if "=" in field)
    if "destination" not in values or "port" not in values:
        return
    rewritten = (f"RTP/AVP/UDP;destination={values['destination']};port={values['port']};"
                 f"ttl={values.get('ttl', '1')};mode=play")
    message.remove_header(TRANSPORT, -1)
    message.add_header(TRANSPORT, rewritten)
    log(f"multicast answer Transport: {rewritten}")


CLIENT_PORT = re.compile(r"(?<![a-z_])client_port=(\d+)-(\d+)", re.IGNORECASE)


def with_other_client_ports(message):
    """Names client ports two above those the client asked for in a unicast SETUP answer's
    Transport; the media still goes to the ports asked for. Any other answer is left alone."""
    ok, transport = message.get_header(TRANSPORT, 0)
    if ok != GstRtsp.RTSPResult.OK or not transport:
        return
    found = CLIENT_PORT.search(transport)
    if found is None:
        return
    rtp, rtcp = int(found.group(1)), int(found.group(2))
    rewritten = transport[:found.start()] + f"client_port={rtp + 2}-{rtcp + 2}" + transport[found.end():]
    message.remove_header(TRANSPORT, -1)
    message.add_header(TRANSPORT, rewritten)
    log(f"client ports answered {rtp + 2}-{rtcp + 2} for {rtp}-{rtcp}")


class AnswerEditor:
    """Sees every answer a client is sent, just before it goes out; attach it only when
    `wanted()` (a style other than the default, or the multicast rewrite, is asked for)."""

    def __init__(self, content_base_style, multicast_without_word=False, other_client_ports=False,
                 declared_fps=None):
        self.style = content_base_style
        self.multicast_without_word = multicast_without_word
        self.other_client_ports = other_client_ports
        self.declared_fps = declared_fps  # (N, M) or None

    def wanted(self):
        return (self.style != "default" or self.multicast_without_word or self.other_client_ports
                or self.declared_fps is not None)

    def attach(self, client):
        # The bindings describe the signal's first argument as a session where GStreamer
        # passes its request context, and warn once on converting it; it is not used here.
        warnings.filterwarnings("ignore", message=".*G_VALUE_HOLDS_OBJECT.*")
        client.connect("send-message", self._send_message)

    def _send_message(self, _client, _ctx, message):
        with_content_base_style(message, self.style)
        if self.declared_fps is not None:
            with_declared_framerate(message, self.declared_fps)
        if self.multicast_without_word:
            without_multicast_word(message)
        if self.other_client_ports:
            with_other_client_ports(message)
