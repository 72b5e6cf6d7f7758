"""One tools/testcam in a network namespace, serving stream i on address 127.0.x.y; its lines
are collected as they come."""

import os
import re
import signal
import subprocess
import threading
import time

from monitor_lib.process import raise_nofile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
PORT = 8554
FPS = 25
PATH = "/tarn-media/media.amp?audio=0&videocodec=h264"
MAX_STREAMS = 65000
# Over UDP every stream takes two client ports of the one address the camera sends to.
MAX_UDP_STREAMS = 20000
MAX_BITRATE_KBPS = 100_000
# Above this the default picture is too small for x264 to reach the rate; the larger one is used.
HIGH_BITRATE_KBPS = 6000
HIGH_BITRATE_RESOLUTION = "1280x720"
# The camera sets sessions up one after another; a stream waits this long per stream before it.
SETUP_SECONDS_PER_STREAM = 0.1
SESSION_END_WAIT_SECONDS = 30
READY_WAIT_SECONDS = 20
# Room for every client connecting at once (the namespace's somaxconn is 4096).
BACKLOG = 4096
# "testcam: frames session=ID sent=N", with " reordered=R" when the camera tracks the order.
SENT = re.compile(r" sent=(\d+)")


def host(i):
    """Address of stream i (0-based): 127.0.0.1, ..., 127.0.0.255, 127.0.1.0, ..."""
    n = i + 1
    return f"127.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"


def camera_path(bitrate, resolution):
    """The URL path and query every client asks for; vidsonde writes its parameters the same way."""
    return PATH + (f"&resolution={resolution}" if resolution else "") + (f"&videobitrate={bitrate}" if bitrate else "")


def resolution_for(bitrate, resolution):
    """The picture size asked for: the given one, else the larger one above HIGH_BITRATE_KBPS."""
    if resolution is None and bitrate is not None and bitrate > HIGH_BITRATE_KBPS:
        return HIGH_BITRATE_RESOLUTION
    return resolution


class Camera:
    """tools/testcam in the namespace with --count-frames."""

    def __init__(self, ns, log, name):
        self.lines = []
        self.lock = threading.Lock()
        # ip netns exec replaces itself with the program: this pid is the camera's.
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", ns, "/usr/bin/python3", os.path.join(ROOT, "tools/testcam"), "--bind", "0.0.0.0",
             "--port", str(PORT), "--http-port", "8080", "--ignore-blocksize", "--count-frames",
             "--backlog", str(BACKLOG)],
            stdout=subprocess.PIPE, stderr=log, text=True, preexec_fn=raise_nofile)
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + READY_WAIT_SECONDS
        while time.monotonic() < deadline and not self.grep("testcam: ready"):
            time.sleep(0.1)
        if not self.grep("testcam: ready"):
            self.stop()
            raise SystemExit(f"{name}: the test camera did not start")

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def mark(self):
        with self.lock:
            return len(self.lines)

    def grep(self, prefix, since=0):
        with self.lock:
            return [line for line in self.lines[since:] if line.startswith(prefix)]

    def started_since(self, since):
        return len(self.grep("testcam: session started", since))

    def sent_since(self, since):
        """Sessions started since `since` and the pictures sent to them, once all have ended."""
        deadline = time.monotonic() + SESSION_END_WAIT_SECONDS
        while True:
            started = self.started_since(since)
            counted = self.grep("testcam: frames session=", since)
            if len(counted) >= started or time.monotonic() > deadline:
                return started, sum(int(m.group(1)) for m in map(SENT.search, counted) if m)
            time.sleep(0.2)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
