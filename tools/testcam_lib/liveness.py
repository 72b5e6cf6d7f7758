"""--strict-liveness: sessions that show no sign of life within their time-out are dropped, as
servers on a widely used embedded RTSP library do, over TCP interleaved too."""

import threading
import time


class StrictLiveness:
    """A sign of life is an RTSP request naming the session or an RTCP packet from its client.
    `drop(session, client)` ends a silent session; sweep() runs on the main loop."""

    def __init__(self, timeout, drop):
        self.timeout = timeout
        self.drop = drop
        self.lock = threading.Lock()
        self.sessions = {}  # id -> [last sign of life, session, client]

    def started(self, client, session):
        with self.lock:
            self.sessions[session.get_sessionid()] = [time.monotonic(), session, client]

    def touch(self, session_id):
        with self.lock:
            entry = self.sessions.get(session_id)
            if entry is not None:
                entry[0] = time.monotonic()

    def ended(self, session_id):
        with self.lock:
            self.sessions.pop(session_id, None)

    def sweep(self):
        now = time.monotonic()
        with self.lock:
            silent = [sid for sid, entry in self.sessions.items() if now - entry[0] > self.timeout]
            dropped = [self.sessions.pop(sid) for sid in silent]
        for _, session, client in dropped:
            self.drop(session, client)
        return True  # keep the timer
