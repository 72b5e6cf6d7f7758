"""Figures of a running process from /proc, and starting children that may open many sockets."""

import os
import resource
import signal
import subprocess

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
STOP_WAIT_SECONDS = 15


def raise_nofile():
    """The open-file limit of a child: as high as allowed."""
    _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def cpu_seconds(pid):
    """User plus system time of the process (all its threads) so far."""
    with open(f"/proc/{pid}/stat") as f:
        # The command name in parentheses may hold blanks; the fields after it do not.
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of proc(5); fields[0] here is field 3.
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def stop(process, sig=signal.SIGTERM):
    """Signals a child and waits for it; SIGKILL when it does not end in time. Returns its status."""
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(STOP_WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode
