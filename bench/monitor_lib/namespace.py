"""Runs a bench script again inside a network namespace of its own that has only loopback, so
that its cameras, vidsonde and its scraper see no other network and leave nothing behind."""

import os
import subprocess
import sys

# The hidden option that tells a script it already runs inside its namespace.
INSIDE = "--inside-namespace"


def inside(argv):
    """(the namespace's name, the other arguments) when this process was started in it, else
    (None, argv)."""
    if INSIDE not in argv[:-1]:
        return None, argv
    at = argv.index(INSIDE)
    return argv[at + 1], argv[:at] + argv[at + 2:]


def run_inside(prefix, script, argv):
    """Makes the namespace, runs `script argv` in it, deletes it; returns the exit status.
    Ctrl-C reaches the inner run too (same process group), which stops its own children; this
    one only waits for it, so the namespace is deleted after them."""
    if os.geteuid() != 0:
        raise SystemExit(f"{prefix}: needs root for its network namespace")
    ns = f"{os.path.basename(prefix)}{os.getpid()}".replace("-", "")
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)
        child = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, script, INSIDE, ns] + argv)
        while True:
            try:
                return child.wait()
            except KeyboardInterrupt:
                continue
    finally:
        subprocess.run(["ip", "netns", "del", ns])
