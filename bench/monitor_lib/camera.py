"""tools/testcam as a child, its output lines collected with the time they came."""

import os
import signal
import subprocess
import threading
import time

from monitor_lib.process import raise_nofile, stop

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
READY_WAIT_SECONDS = 20
# Room for every client connecting at once (a namespace's somaxconn is 4096).
BACKLOG = 4096


class Camera:
    def __init__(self, bind, log, extra=()):
        self.bind = bind
        self.lines = []  # (time.time(), line)
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tools/testcam"), "--bind", bind, "--port", "8554",
             "--http-port", "8080", "--ignore-blocksize", "--backlog", str(BACKLOG), *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, text=True, preexec_fn=raise_nofile)
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + READY_WAIT_SECONDS
        while time.monotonic() < deadline and not self.count("testcam: ready"):
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        if not self.count("testcam: ready"):
            stop(self.process)
            raise SystemExit(f"the test camera on {bind} did not start")

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append((time.time(), line.rstrip("\n")))

    def mark(self):
        with self.lock:
            return len(self.lines)

    def count(self, prefix, since=0):
        with self.lock:
            return sum(1 for _, line in self.lines[since:] if line.startswith(prefix))

    def live_sessions(self):
        """Sessions started and not yet ended."""
        return self.count("testcam: session started") - self.count("testcam: session ended")

    def stop(self, sig=signal.SIGTERM):
        return stop(self.process, sig)
