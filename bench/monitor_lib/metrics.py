"""Scrapes of vidsonde's /metrics and the few readings of them the benches need."""

import re
import time
import urllib.error
import urllib.request

SCRAPE_TIMEOUT_SECONDS = 10
# name{labels} value; a label value may hold escaped quotes and backslashes.
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
ESCAPE = re.compile(r'\\(.)')


def scrape(url):
    """GET url: (seconds from the request to the last byte, body) or (seconds, None) on failure."""
    start = time.monotonic()
    try:
        with urllib.request.urlopen(url, timeout=SCRAPE_TIMEOUT_SECONDS) as answer:
            body = answer.read()
            ok = answer.status == 200
    except (urllib.error.URLError, OSError):
        return time.monotonic() - start, None
    return time.monotonic() - start, body if ok else None


def samples(text, family):
    """[(labels dict, value)] of one family (the whole name, e.g. vidsonde_stream_up)."""
    found = []
    prefix = family + "{"
    for line in text.splitlines():
        if not (line.startswith(prefix) or line.startswith(family + " ")):
            continue
        m = SAMPLE.match(line)
        if not m or m.group(1) != family:
            continue
        labels = {k: ESCAPE.sub(lambda e: "\n" if e.group(1) == "n" else e.group(1), v)
                  for k, v in LABEL.findall(m.group(2) or "")}
        found.append((labels, float(m.group(3))))
    return found


def total(text, family):
    return sum(value for _, value in samples(text, family))
