"""The relay's record of what it did: JSON Lines, one flushed line per action and per stream."""

import json
import sys
import time


class TruthLog:
    """Writes action and summary lines to a file (or standard output for "-")."""

    def __init__(self, path):
        self._file = sys.stdout if path in (None, "-") else open(path, "w", encoding="utf-8")
        self._start = time.monotonic()

    def write(self, record):
        record = dict(record)
        record["t"] = round(time.monotonic() - self._start, 6)
        self._file.write(json.dumps(record, separators=(",", ":")) + "\n")
        self._file.flush()

    def close(self):
        if self._file is not sys.stdout:
            self._file.close()
