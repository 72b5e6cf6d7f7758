"""The event lines on stdout that tests count."""

import threading

_lock = threading.Lock()


def log(text):
    """One flushed line per event: tests read these lines while the camera runs."""
    with _lock:
        print(f"testcam: {text}", flush=True)
