"""One video RTP stream through the relay: applies the plan and records what reached the client."""

import struct

from relay_lib.plan import DELAY, DROP, DUPLICATE, REORDER

RTP_HEADER_BYTES = 12
RTP_VERSION = 2


def serial_less(a, b):
    """RFC 1982 order of 16-bit sequence numbers: a comes before b."""
    return a != b and ((b - a) & 0xFFFF) < 0x8000


class ImpairedStream:
    """Applies the plan to the packets of one stream, in arrival order.

    `send(packet)` hands a packet on towards the client; `call_later(seconds, fn)` schedules
    a delayed one. A reordered packet goes out after the next `depth` packets of the stream have
    been handled (whatever was done to them); a delayed one after the delay. Each packet the
    client gets is checked against the highest number it got before, so "late" in the truth
    means late as the client saw it."""

    def __init__(self, number, transport, chooser, plan, truth, send, call_later, log_sent=False):
        self.number = number
        self.transport = transport
        self._chooser = chooser
        self._plan = plan
        self._truth = truth
        self._send = send
        self._call_later = call_later
        self._log_sent = log_sent
        self._held = []  # [packets still to pass, ssrc, seq, index, packet]
        self._delayed = 0
        self._highest_sent = None
        self.index = 0
        self.counts = {"forwarded": 0, "dropped": 0, "duplicated": 0, "reordered": 0, "delayed": 0,
                       "late": 0, "not_rtp": 0}
        self.first_seq = None
        self.last_seq = None
        self.ssrc = None
        self.closed = False

    def handle(self, packet):
        if self.closed:
            return
        if len(packet) < RTP_HEADER_BYTES or packet[0] >> 6 != RTP_VERSION:
            self.counts["not_rtp"] += 1
            self._send(packet)
            return
        sequence, = struct.unpack_from("!H", packet, 2)
        ssrc, = struct.unpack_from("!I", packet, 8)
        index = self.index
        self.index += 1
        if self.first_seq is None:
            self.first_seq = sequence
        self.last_seq = sequence
        self.ssrc = ssrc
        action, depth = self._chooser.choose(index, sequence)
        if action == DROP:
            self.counts["dropped"] += 1
            self._record(DROP, ssrc, sequence, index)
        elif action == DUPLICATE:
            self._emit(ssrc, sequence, index, packet)
            self._emit(ssrc, sequence, index, packet, duplicate=True)
        elif action == REORDER:
            self._held.append([depth, ssrc, sequence, index, packet])
        elif action == DELAY:
            self._delayed += 1
            self._call_later(self._plan.delay_ms / 1000.0,
                             lambda: self._release(DELAY, ssrc, sequence, index, packet))
        else:
            self._emit(ssrc, sequence, index, packet)
        if action != REORDER:
            self._count_down()

    def _count_down(self):
        due = []
        for entry in self._held:
            entry[0] -= 1
            if entry[0] <= 0:
                due.append(entry)
        for entry in due:
            self._held.remove(entry)
            self._release(REORDER, *entry[1:])

    def _release(self, action, ssrc, sequence, index, packet):
        if action == DELAY:
            self._delayed -= 1
        if self.closed:
            return
        self.counts["reordered" if action == REORDER else "delayed"] += 1
        self._emit(ssrc, sequence, index, packet, action=action)

    def _emit(self, ssrc, sequence, index, packet, duplicate=False, action=None):
        late = self._highest_sent is not None and serial_less(sequence, self._highest_sent)
        if duplicate:
            self.counts["duplicated"] += 1
            self._record(DUPLICATE, ssrc, sequence, index)
        else:
            self.counts["forwarded"] += 1
            if late:
                self.counts["late"] += 1
            if self._highest_sent is None or serial_less(self._highest_sent, sequence):
                self._highest_sent = sequence
            if action is not None:
                self._record(action, ssrc, sequence, index, late=late)
        if self._log_sent:
            self._truth.write({"action": "sent", "stream": self.number, "seq": sequence})
        self._send(packet)

    def _record(self, action, ssrc, sequence, index, **extra):
        record = {"action": action, "stream": self.number, "ssrc": ssrc, "seq": sequence, "index": index}
        record.update(extra)
        self._truth.write(record)

    def close(self):
        """Ends the stream: packets still held never reach the client."""
        if self.closed:
            return
        self.closed = True
        self._truth.write({"action": "summary", "stream": self.number, "transport": self.transport,
                           "ssrc": self.ssrc, "packets": self.index, **self.counts,
                           "unsent": len(self._held) + self._delayed,
                           "first_seq": self.first_seq, "last_seq": self.last_seq,
                           "highest_seq": self._highest_sent})
        self._held.clear()
