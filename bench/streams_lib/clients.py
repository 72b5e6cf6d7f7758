"""The clients the benches compare: their commands for N streams from the namespace's camera,
runs of them started together, and the counts each prints about what it received."""

import json
import os
import re
import signal
import subprocess
import time

from monitor_lib.process import cpu_seconds, raise_nofile
from streams_lib.camera import PORT, camera_path, host

VIDSONDE = "vidsonde"
VIDSONDE_BITRATE = "vidsonde -a bitrate"
VIDSONDE_DECODE = "vidsonde -M"
VIDSONDE_SHARDS = "vidsonde per core"
FFMPEG = "ffmpeg -c copy"
GST = "gst-launch"
BARE = "bare reader"
# Clients of one process per stream: they never end by themselves and are told to stop.
PEERS = (FFMPEG, GST)
KILL_AFTER_SIGINT_SECONDS = 15
POLL_SECONDS = 0.05


def commands(tool, n, run_seconds, build, json_stem, transport="tcp", bitrate=None, resolution=None, shards=1):
    """The command lines of `tool` for streams 0..n-1 and the --json files vidsonde writes.
    vidsonde and the bare reader end by themselves after run_seconds."""
    path = camera_path(bitrate, resolution)
    urls = [f"rtsp://root:kelp@{host(i)}:{PORT}{path}" for i in range(n)]
    hosts = f"{host(0)}-{host(n - 1)}"

    def vidsonde(json_path):
        line = [os.path.join(build, "vidsonde"), "-x", str(PORT), "-E", str(int(run_seconds)), "--json", json_path]
        if transport == "udp":
            line += ["-s", "udp"]
        if bitrate:
            line += ["-t", str(bitrate)]
        if resolution:
            line += ["-r", resolution]
        return line

    if tool == VIDSONDE:
        return [vidsonde(f"{json_stem}.jsonl") + [hosts]], [f"{json_stem}.jsonl"]
    if tool == VIDSONDE_BITRATE:
        return [vidsonde(f"{json_stem}.jsonl") + ["-a", "bitrate", hosts]], [f"{json_stem}.jsonl"]
    if tool == VIDSONDE_DECODE:
        return [vidsonde(f"{json_stem}.jsonl") + ["-M", hosts]], [f"{json_stem}.jsonl"]
    if tool == VIDSONDE_SHARDS:
        paths = [f"{json_stem}.{k}.jsonl" for k in range(1, shards + 1)]
        return [vidsonde(p) + ["--shard", f"{k}/{shards}", hosts] for k, p in enumerate(paths, 1)], paths
    if tool == FFMPEG:
        return [["ffmpeg", "-nostdin", "-hide_banner", "-rtsp_transport", transport, "-i", url, "-c", "copy",
                 "-f", "null", "-"] for url in urls], []
    if tool == GST:
        return [["gst-launch-1.0", "-q", "rtspsrc", f"location={url.replace('root:kelp@', '')}",
                 f"protocols={transport}", "user-id=root", "user-pw=kelp", "!", "fakesink"] for url in urls], []
    if tool == BARE:
        udp = ["--udp"] if transport == "udp" else []
        return [[os.path.join(build, "BareReader")] + udp + [str(PORT), host(0), str(n), str(run_seconds), "root",
                                                             "kelp", path]], []
    raise ValueError(f"no such client: {tool}")


class Clients:
    """Commands started at once in the namespace, each one's output in files of outdir."""

    def __init__(self, ns, command_lines, outdir, name):
        self.children = []
        self.usage = {}  # pid -> rusage, once ended
        try:
            for k, command in enumerate(command_lines):
                out = open(os.path.join(outdir, f"{name}.{k}.out"), "w+")
                err = open(os.path.join(outdir, f"{name}.{k}.err"), "w+")
                # ip netns exec replaces itself with the command: the pid is the client's.
                p = subprocess.Popen(["ip", "netns", "exec", ns] + command, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=err, preexec_fn=raise_nofile)
                self.children.append((p, out, err))
        except BaseException:
            self.kill()
            raise
        self.started = time.monotonic()

    def _reap(self):
        for p, _, _ in self.children:
            if p.pid not in self.usage:
                pid, _status, rusage = os.wait4(p.pid, os.WNOHANG)
                if pid:
                    self.usage[pid] = rusage

    def running(self):
        """How many have not ended yet."""
        self._reap()
        return len(self.children) - len(self.usage)

    def cpu_seconds(self):
        """User plus system time of all of them so far, or None once one has ended."""
        if self.running() < len(self.children):
            return None
        try:
            return sum(cpu_seconds(p.pid) for p, _, _ in self.children)
        except (OSError, IndexError, ValueError):
            return None

    def interrupt(self):
        for p, _, _ in self.children:
            if p.pid not in self.usage:
                p.send_signal(signal.SIGINT)

    def finish(self, stop_after):
        """Waits for all; SIGINT to any still running `stop_after` seconds after the start (SIGKILL
        15 s later). Returns [(rusage, stdout, stderr)] in order."""
        deadline = self.started + stop_after
        signalled = None
        while self.running():
            now = time.monotonic()
            if now > deadline and signalled is None:
                signalled = now
                self.interrupt()
            if signalled is not None and now > signalled + KILL_AFTER_SIGINT_SECONDS:
                for p, _, _ in self.children:
                    if p.pid not in self.usage:
                        p.kill()
            time.sleep(POLL_SECONDS)
        results = []
        for p, out, err in self.children:
            p.returncode = 0
            out.seek(0)
            err.seek(0)
            results.append((self.usage[p.pid], out.read(), err.read()))
            out.close()
            err.close()
        return results

    def kill(self):
        """Ends every one still running at once (when the run is given up)."""
        for p, out, err in self.children:
            if p.pid not in self.usage and p.poll() is None:
                p.kill()
                p.wait()
            out.close()
            err.close()


def run_all(ns, command_lines, stop_after, outdir, name):
    """Runs the commands at once in the namespace; SIGINT to any still running after
    `stop_after` seconds (SIGKILL 15 s later). Returns [(rusage, stdout, stderr)] in order."""
    return Clients(ns, command_lines, outdir, name).finish(stop_after)


def vidsonde_counts(text):
    """Frames and lost packets summed over the closing table's rows."""
    frames = lost = 0
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 8 and fields[7].startswith("rtsp://") and fields[0].isdigit():
            lost += int(fields[1])
            frames += int(fields[3])
    return frames, lost


def vidsonde_json_counts(path):
    """RTP packets and bytes received, summed over the --json stream lines; (None, None) when
    the file cannot be read."""
    packets = received = 0
    try:
        with open(path) as f:
            for line in f:
                record = json.loads(line)
                if record.get("type") == "stream":
                    packets += record.get("packets", 0)
                    received += record.get("bytes", 0)
    except (OSError, ValueError):
        return None, None
    return packets, received


def ffmpeg_counts(text):
    frames = re.findall(r"frame=\s*(\d+)", text)
    lost = sum(int(m) for m in re.findall(r"missed (\d+) packets", text))
    return (int(frames[-1]) if frames else 0), lost


def counts(tool, results, json_paths):
    """What the client says it received: frames, lost packets, RTP packets and bytes, streams
    playing (None where it does not count them) and retries, summed over its processes."""
    found = {"frames": None, "lost": None, "packets": None, "bytes": None, "retries": 0, "playing": None}
    if tool.startswith("vidsonde"):
        tables = [vidsonde_counts(out) for _, out, _ in results]
        found["frames"], found["lost"] = sum(t[0] for t in tables), sum(t[1] for t in tables)
        pairs = [vidsonde_json_counts(p) for p in json_paths]
        if pairs and all(p[0] is not None for p in pairs):
            found["packets"], found["bytes"] = sum(p[0] for p in pairs), sum(p[1] for p in pairs)
        found["retries"] = sum(len(re.findall(r"Retry after", out + err)) for _, out, err in results)
    elif tool == FFMPEG:
        pairs = [ffmpeg_counts(err) for _, _, err in results]
        found["frames"], found["lost"] = sum(c[0] for c in pairs), sum(c[1] for c in pairs)
    elif tool == BARE:
        out = results[0][1]
        m = re.search(r"playing=(\d+)", out)
        if m:
            found["playing"] = int(m.group(1))
        m = re.search(r"frames=(\d+) lost=(\d+)", out)
        if m:
            found["frames"], found["lost"] = int(m.group(1)), int(m.group(2))
        m = re.search(r"rtp_packets=(\d+) rtp_bytes=(\d+)", out)
        if m:
            found["packets"], found["bytes"] = int(m.group(1)), int(m.group(2))
    return found
