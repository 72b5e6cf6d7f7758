"""--rtp-before-play-answer: a session's RTP starts before its PLAY answer goes out, as VLC and
some relays do. cbindings.play_before_answer sets the session's media playing just before
GStreamer sends the answer and calls `EarlyPlay.started`, which holds the answer back until the
media's payloader has sent a few packets more."""

import threading
import time

from gi.repository import Gst

from .cbindings import gobject_pointer
from .log import log

PACKETS_BEFORE_ANSWER = 5
WAIT_LIMIT_S = 3.0
# The packets still pass the sink (UDP) or the client's send queue (TCP) after the payloader.
SETTLE_S = 0.1


class PacketCounter:
    """Packets out of one media's video payloader; GStreamer's streaming thread counts."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0

    def probe(self, _pad, info):
        packets = info.get_buffer_list().length() if info.type & Gst.PadProbeType.BUFFER_LIST else 1
        with self.lock:
            self.count += packets
        return Gst.PadProbeReturn.OK

    def value(self):
        with self.lock:
            return self.count


class EarlyPlay:
    """Knows each media's packet counter by the media's C pointer, which the hook receives."""

    def __init__(self, sent_frames=None):
        self.lock = threading.Lock()
        self.medias = {}  # media pointer -> (media, PacketCounter)
        self.sent_frames = sent_frames  # SentFrames (--count-frames) or None

    def watch(self, media, payloader):
        counter = PacketCounter()
        payloader.get_static_pad("src").add_probe(
            Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, counter.probe)
        key = gobject_pointer(media)
        with self.lock:
            self.medias[key] = (media, counter)
        media.connect("unprepared", lambda _media: self._forget(key))

    def _forget(self, key):
        with self.lock:
            self.medias.pop(key, None)

    def started(self, media_pointer, session_id):
        """Runs on the client's thread with the PLAY answer waiting."""
        with self.lock:
            media, counter = self.medias.get(media_pointer, (None, None))
        if self.sent_frames is not None and media is not None and session_id:
            # The frames a session gets count from here, not from the answer.
            self.sent_frames.mark(session_id, getattr(media, "frames", None))
        if counter is None:
            return
        first = counter.value()
        deadline = time.monotonic() + WAIT_LIMIT_S
        while counter.value() < first + PACKETS_BEFORE_ANSWER and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(SETTLE_S)
        log(f"play answer after {counter.value() - first} packets session={session_id or '-'}")
