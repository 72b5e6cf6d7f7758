"""Multipart JPEG over HTTP, as a camera's MJPEG CGI serves it."""

import itertools
import select
import socket
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

from gi.repository import Gst

from .httpauth import HttpAuth
from .faults import in_stall
from .log import log
from .streamfaults import FreezeWindow, RawVideo
from .streamparams import RAW_VIDEO, ParamError, StreamParams

MJPEG_PATH = "/tarn-cgi/mjpg/video.cgi"
BOUNDARY = "testcamboundary"
FRAME_WAIT_SECONDS = 1.0


class JpegFeed:
    """One live JPEG encoder shared by every HTTP client asking for the same parameters."""

    def __init__(self, params, static_scene=False):
        self.pipeline = Gst.parse_launch(params.mjpeg_launch(static_scene))
        if static_scene:
            RawVideo(None, None, True).attach(self.pipeline.get_by_name(RAW_VIDEO))
        self.cond = threading.Condition()
        self.frame = None
        self.number = 0
        self.users = 0
        self.pipeline.get_by_name("sink").connect("new-sample", self._new_sample)
        self.pipeline.set_state(Gst.State.PLAYING)

    def _new_sample(self, sink):
        buffer = sink.emit("pull-sample").get_buffer()
        ok, info = buffer.map(Gst.MapFlags.READ)
        if ok:
            data = bytes(info.data)
            buffer.unmap(info)
            with self.cond:
                self.frame, self.number = data, self.number + 1
                self.cond.notify_all()
        return Gst.FlowReturn.OK

    def wait_after(self, number, timeout):
        """The newest frame after frame `number`, or (None, number) when none came in time."""
        with self.cond:
            self.cond.wait_for(lambda: self.number != number, timeout)
            if self.number == number:
                return None, number
            return self.frame, self.number

    def stop(self):
        self.pipeline.set_state(Gst.State.NULL)


class MjpegServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, options):
        self.options = options
        self.auth = None if options.no_auth else HttpAuth(options.user, options.password, options.auth)
        self.feeds = {}
        self.feeds_lock = threading.Lock()
        self.stream_ids = itertools.count(1)
        self.stopping = threading.Event()
        super().__init__((options.bind, options.http_port), MjpegHandler)

    def acquire_feed(self, params):
        with self.feeds_lock:
            feed = self.feeds.get(params.key())
            if feed is None:
                feed = self.feeds[params.key()] = JpegFeed(params, self.options.static_scene)
            feed.users += 1
            return feed

    def release_feed(self, params):
        with self.feeds_lock:
            feed = self.feeds[params.key()]
            feed.users -= 1
            if feed.users == 0:
                del self.feeds[params.key()]
                feed.stop()

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()
        with self.feeds_lock:
            for feed in self.feeds.values():
                feed.stop()
            self.feeds.clear()

    def handle_error(self, request, client_address):
        pass  # A client that hangs up mid-stream is normal here.


def part_head(options, length):
    """Boundary and headers of one part. FFmpeg's server writes its header names in lower case
    after the first letter; some cameras send no length and let the boundary end the part."""
    lower = options.mjpeg_lowercase_headers
    head = f"--{BOUNDARY}\r\n" + ("Content-type" if lower else "Content-Type") + ": image/jpeg\r\n"
    if not options.mjpeg_no_length:
        head += ("Content-length" if lower else "Content-Length") + f": {length}\r\n"
    return (head + "\r\n").encode("ascii")


class MjpegHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "testcam"
    sys_version = ""

    def log_message(self, *args):
        pass  # stdout belongs to the event lines.

    def setup(self):
        super().setup()
        self.opened = time.monotonic()

    def handle(self):
        if not self.server.options.refuse:  # refused: hang up without a word
            super().handle()

    def do_GET(self):
        o = self.server.options
        if o.status is not None:
            return self._reply(o.status)
        url = urlsplit(self.path)
        if url.path != MJPEG_PATH:
            return self._reply(HTTPStatus.NOT_FOUND)
        if self.server.auth and not self.server.auth.check("GET", self.headers.get("Authorization")):
            return self._reply(HTTPStatus.UNAUTHORIZED, self.server.auth.challenges())
        try:
            params = StreamParams(url.query)
        except ParamError as error:
            return self._reply(HTTPStatus.BAD_REQUEST, body=str(error))
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", f"multipart/x-mixed-replace; boundary={BOUNDARY}")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        stream_id = f"http-{next(self.server.stream_ids)}"
        log(f"session started {stream_id}")
        feed = self.server.acquire_feed(params)
        try:
            self._stream(feed)
        finally:
            self.server.release_feed(params)
            log(f"session ended {stream_id}")

    def _stream(self, feed):
        o = self.server.options
        started = time.monotonic()
        number = 0
        # A frozen camera sends the same JPEG again; a still picture would encode to the same
        # bytes anyway, so both modes repeat the last frame sent before the window.
        window = (None if o.freeze_after is None
                  else FreezeWindow(o.freeze_after, o.freeze_for, o.freeze_mode))
        last = None
        while not self.server.stopping.is_set():
            now = time.monotonic()
            if o.close_after is not None and now - self.opened >= o.close_after:
                return
            frame, number = feed.wait_after(number, FRAME_WAIT_SECONDS)
            if frame is None or in_stall(o, now - started):
                # Nothing is written now, so a client that left would go unnoticed.
                if self._peer_gone():
                    return
                continue
            if window is not None and last is not None and window.frozen(time.monotonic() - started):
                frame = last
            last = frame
            try:
                self.wfile.write(part_head(o, len(frame)) + frame + b"\r\n")
                self.wfile.flush()
            except OSError:
                return

    def _peer_gone(self):
        try:
            readable, _, _ = select.select([self.connection], [], [], 0)
            return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def _reply(self, status, challenges=(), body=""):
        data = (body or f"status {int(status)}").encode("utf-8") + b"\n"
        self.send_response(status)
        for value in challenges:
            self.send_header("WWW-Authenticate", value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

