"""Edits RTSP answers on their way out: the --content-base styles of the DESCRIBE answer."""

import re
import warnings

from gi.repository import GstRtsp

CONTENT_BASE = GstRtsp.RTSPHeaderField.CONTENT_BASE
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


class AnswerEditor:
    """Sees every answer a client is sent, just before it goes out; attach it only when a style
    other than the default is asked for."""

    def __init__(self, content_base_style):
        self.style = content_base_style

    def attach(self, client):
        # The bindings describe the signal's first argument as a session where GStreamer
        # passes its request context, and warn once on converting it; it is not used here.
        warnings.filterwarnings("ignore", message=".*G_VALUE_HOLDS_OBJECT.*")
        client.connect("send-message", self._send_message)

    def _send_message(self, _client, _ctx, message):
        with_content_base_style(message, self.style)
