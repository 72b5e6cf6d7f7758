"""A network namespace with only loopback for one bench run, and its UDP counters."""

import contextlib
import os
import subprocess


@contextlib.contextmanager
def namespace(prefix):
    """Makes the namespace PREFIX<pid> with loopback up, yields its name, deletes it."""
    ns = f"{prefix}{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
        yield ns
    finally:
        subprocess.run(["ip", "netns", "del", ns])


def udp_errors(ns, name):
    """(RcvbufErrors, InErrors) of the namespace's UDP counters."""
    text = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"], capture_output=True, text=True,
                          check=True).stdout
    rows = [line.split()[1:] for line in text.splitlines() if line.startswith("Udp:")]
    if len(rows) < 2:
        raise SystemExit(f"{name}: no Udp lines in the namespace's /proc/net/snmp")
    counters = dict(zip(rows[0], (int(v) for v in rows[1])))
    return counters["RcvbufErrors"], counters["InErrors"]
