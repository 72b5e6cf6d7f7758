"""Timing and counting of the fault switches."""

import threading
import time

from .log import log


def in_stall(options, elapsed):
    """Whether a stream `elapsed` seconds old is inside its --stall-after/--stall-for window."""
    if options.stall_after is None or elapsed < options.stall_after:
        return False
    return options.stall_for is None or elapsed < options.stall_after + options.stall_for


class MediaFaults:
    """Fault state of one RTSP media. Its clock starts at the media's first frame, so every
    client sharing the media sees the same stall; GStreamer's streaming threads call in."""

    def __init__(self, options):
        self.options = options
        self.started = None
        self.packets = 0
        self.lock = threading.Lock()
        self.was_stalled = False

    def stalled(self):
        now = time.monotonic()
        with self.lock:
            if self.started is None:
                self.started = now
            stalled = in_stall(self.options, now - self.started)
            changed, self.was_stalled = stalled != self.was_stalled, stalled
        if changed:
            log(f"{'stall' if stalled else 'resume'} after {now - self.started:.1f} s")
        return stalled

    def drop_next(self):
        """Counts one payloaded packet; true for the Nth, 2Nth, ..., which is then dropped."""
        with self.lock:
            self.packets += 1
            return self.packets % self.options.drop_every == 0

