"""Faults inside a healthy-looking video stream: RTP timestamps that jump or run at the wrong
rate, a frozen picture, a static scene with sensor noise. Each times itself from the media's
first frame by the frames' own presentation times, so a frame is in or out of a window
whichever thread or element sees it."""

import random
import threading
import time

from gi.repository import Gst

from .log import log

RTP_CLOCK_RATE = 90000  # every video payload type the camera sends
TS_OFFSET = 4  # RTP timestamp: bytes 4..7 of the fixed header
# Noise: the two low bits of every luma sample are flipped at random, a change of at most 3.
NOISE_BITS = 0x03
NS_PER_S = 1_000_000_000
PPB = 1_000_000_000  # the rate in parts per billion keeps a fractional ppm exact


def rebuilt(buffer, data, flags=None):
    """A new buffer with bytes `data` and `buffer`'s timing. Buffers made in Python are never
    writable (the bindings hold a second reference), so changed bytes go into a new one."""
    out = Gst.Buffer.new_wrapped(data)
    out.pts, out.dts, out.duration = buffer.pts, buffer.dts, buffer.duration
    out.offset, out.offset_end = buffer.offset, buffer.offset_end
    out.set_flags(buffer.get_flags() if flags is None else flags)
    return out


class Repusher:
    """Replaces the buffer a src pad probe sees with another pushed on the same pad; the probe
    lets its own pushes pass (they come back through it on the same thread)."""

    def __init__(self):
        self.threads = set()

    def passing(self):
        return threading.get_ident() in self.threads

    def replace(self, pad, buffer):
        thread = threading.get_ident()
        self.threads.add(thread)
        try:
            pad.push(buffer)
        finally:
            self.threads.discard(thread)
        return Gst.PadProbeReturn.DROP


class MediaClock:
    """The first frame of one media: its capture time on the pipeline's clock, and the
    monotonic and wall clocks when it left the source. A frame is timed by its own capture
    time, base time plus running time: the encoder may shift the timestamps themselves
    (x264enc adds an hour ahead of B-frames), and a pipeline paused between DESCRIBE and PLAY
    has a new base time, but the sum keeps to the clock, like the times of the other faults."""

    def __init__(self):
        self.lock = threading.Lock()
        self.first_capture = None
        self.first_monotonic = None
        self.first_wall = None

    def attach(self, source):
        source.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self._probe)

    def _probe(self, pad, info):
        if self.first_capture is None:
            capture = capture_time(pad, info.get_buffer())
            with self.lock:
                if self.first_capture is None:
                    self.first_capture = capture
                    self.first_monotonic, self.first_wall = time.monotonic(), time.time()
        return Gst.PadProbeReturn.OK

    def elapsed(self, pad, buffer):
        """Seconds from the first frame's capture to that of the frame of `buffer` passing
        `pad`, or None."""
        with self.lock:
            first = self.first_capture
        capture = capture_time(pad, buffer)
        if first is None or capture is None:
            return None
        return (capture - first) / NS_PER_S

    def elapsed_now(self):
        """Seconds since the first frame left the source (0 before it)."""
        with self.lock:
            first = self.first_monotonic
        return 0.0 if first is None else time.monotonic() - first


def capture_time(pad, buffer):
    """The pipeline clock's time at which the frame of `buffer` was taken, or None."""
    event = pad.get_sticky_event(Gst.EventType.SEGMENT, 0)
    element = pad.get_parent_element()
    if event is None or element is None or buffer.pts == Gst.CLOCK_TIME_NONE:
        return None
    running = event.parse_segment().to_running_time(Gst.Format.TIME, buffer.pts)
    return None if running == Gst.CLOCK_TIME_NONE else element.get_base_time() + running


class Steps:
    """Shifts that start at given times and add up (--ts-jump, --sr-wall-step); each is told
    once, with the time of the first thing it applied to."""

    def __init__(self, steps, describe):
        self.steps = sorted(steps, key=lambda step: step[1])  # (ms, seconds)
        self.describe = describe  # (ms, elapsed) -> log text
        self.told = [False] * len(self.steps)
        self.lock = threading.Lock()

    def ms_at(self, elapsed):
        """The summed milliseconds of the steps due at `elapsed` seconds."""
        if elapsed is None:
            return 0
        total = 0
        newly = []
        with self.lock:
            for i, (ms, at) in enumerate(self.steps):
                if elapsed < at:
                    break
                total += ms
                if not self.told[i]:
                    self.told[i] = True
                    newly.append(ms)
        for ms in newly:
            log(self.describe(ms, elapsed))
        return total


def _signed32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


class TimestampRewriter:
    """--ts-jump and --rtp-clock-ppm on the packets of one media's video payloader:
    ts' = first + (ts - first) * (1 + P/1e6) + the jumps due at the packet's frame, mod 2^32.
    Packets of one frame share their timestamp and presentation time, so they stay equal."""

    def __init__(self, clock, jumps, ppm):
        self.clock = clock
        self.jumps = Steps(jumps, lambda ms, at: f"timestamps jumped {ms} ms after {at:.3f} s")
        self.ppm = ppm
        self.lock = threading.Lock()
        self.first = None
        self.last = None
        self.since_first = 0  # ticks from the first timestamp, unwrapped

    def rewrite(self, ts, elapsed):
        first_packet = False
        with self.lock:
            if self.first is None:
                self.first, self.last, first_packet = ts, ts, True
            # Signed steps: with B-frames the timestamps go back now and then.
            self.since_first += _signed32(ts - self.last)
            self.last = ts
            out = ts
            if self.ppm:
                # Whole numbers: the same packet gets the same timestamp on any run.
                scale = PPB + round(self.ppm * 1000)
                out = self.first + (self.since_first * scale + PPB // 2) // PPB
        if first_packet and self.ppm:
            log(f"rtp clock {self.ppm:g} ppm")
        jumped_ms = self.jumps.ms_at(elapsed)
        return (out + jumped_ms * RTP_CLOCK_RATE // 1000) & 0xFFFFFFFF

    def rewrite_packet(self, data, pad, packet):
        """Rewrites the timestamp in a bytearray holding an RTP packet; true when it changed."""
        if len(data) < TS_OFFSET + 4:
            return False
        ts = int.from_bytes(data[TS_OFFSET:TS_OFFSET + 4], "big")
        new = self.rewrite(ts, self.clock.elapsed(pad, packet) if self.jumps.steps else None)
        if new == ts:
            return False
        data[TS_OFFSET:TS_OFFSET + 4] = new.to_bytes(4, "big")
        return True


STATES = ("before", "frozen", "after")


class FreezeWindow:
    """--freeze-after/--freeze-for on one timeline: says whether a frame is frozen, and tells
    the first frozen frame and the first after the window."""

    def __init__(self, after, length, mode):
        self.after, self.until, self.mode = after, after + length, mode
        self.state = "before"  # before, frozen, after
        self.lock = threading.Lock()

    def frozen(self, elapsed):
        if elapsed is None:
            return False
        inside = self.after <= elapsed < self.until
        state = "frozen" if inside else ("after" if elapsed >= self.until else "before")
        with self.lock:
            # Forward only: a B-frame presented a little earlier does not undo what was told.
            told = self.state
            moved = STATES.index(state) > STATES.index(told)
            if moved:
                self.state = state
        if moved and told == "before":
            log(f"frozen after {elapsed:.3f} s ({self.mode})")
        if moved and state == "after":
            log(f"unfrozen after {elapsed:.3f} s")
        return inside


class KeyFrameRepeat:
    """--freeze-mode repeat: inside the window the payloader gets, in place of every coded
    frame, the last key frame before it again (byte for byte, with any parameter sets it
    carries), at the replaced frame's timestamps. Sits on the pad feeding the payloader."""

    def __init__(self, clock, window):
        self.clock = clock
        self.window = window
        self.key = None  # bytes of the last key frame
        self.pusher = Repusher()

    def attach(self, payloader):
        payloader.get_static_pad("sink").get_peer().add_probe(Gst.PadProbeType.BUFFER, self._probe)

    def _probe(self, pad, info):
        if self.pusher.passing():
            return Gst.PadProbeReturn.OK
        buffer = info.get_buffer()
        if not self.window.frozen(self.clock.elapsed(pad, buffer)) or self.key is None:
            if not buffer.has_flags(Gst.BufferFlags.DELTA_UNIT):
                self.key = buffer.extract_dup(0, buffer.get_size())
            return Gst.PadProbeReturn.OK
        return self.pusher.replace(pad, rebuilt(buffer, self.key, Gst.BufferFlags(0)))


def add_noise(data, luma_size, rng):
    """`data` (an I420 picture) with the low bits of its first `luma_size` bytes flipped at random."""
    plane = int.from_bytes(data[:luma_size], "little")
    mask = int.from_bytes(bytes([NOISE_BITS]) * luma_size, "little")
    noisy = plane ^ (rng.getrandbits(8 * luma_size) & mask)
    return noisy.to_bytes(luma_size, "little") + data[luma_size:]


class RawVideo:
    """The raw picture on its way into the encoder: --static-scene's noise, and
    --freeze-mode still, which repeats the last picture before the window (noise and all) so
    the encoder goes on coding an unchanging picture. Sits on the converter named RAW_VIDEO."""

    def __init__(self, clock, window, noise):
        self.clock = clock
        self.window = window  # FreezeWindow or None
        self.noise = noise
        self.rng = random.Random()
        self.last = None
        self.pusher = Repusher()

    def attach(self, converter):
        converter.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self._probe)

    def _probe(self, pad, info):
        if self.pusher.passing():
            return Gst.PadProbeReturn.OK
        buffer = info.get_buffer()
        if self.window is not None and self.last is not None and self.window.frozen(self.clock.elapsed(pad, buffer)):
            return self.pusher.replace(pad, rebuilt(buffer, self.last))
        if not self.noise:
            self.last = buffer.extract_dup(0, buffer.get_size())
            return Gst.PadProbeReturn.OK
        self.last = add_noise(buffer.extract_dup(0, buffer.get_size()), _luma_size(pad), self.rng)
        return self.pusher.replace(pad, rebuilt(buffer, self.last))


def _luma_size(pad):
    """Width times height: within the luma plane, which comes first, whatever its row stride."""
    structure = pad.get_current_caps().get_structure(0)
    return structure.get_int("width")[1] * structure.get_int("height")[1]
