"""RTSP through the relay: messages pass unchanged but for the UDP ports of SETUP's Transport
header; interleaved video RTP goes through an ImpairedStream."""

import asyncio
import re
import urllib.parse

from relay_lib.log import log
from relay_lib.stream import ImpairedStream
from relay_lib.udp import UdpPair

INTERLEAVE_MARK = 0x24  # "$"
MAX_HEADER_BYTES = 64 * 1024
MAX_BODY_BYTES = 1024 * 1024
PORT_RANGE = re.compile(r"(client_port|server_port)=(\d+)(?:-(\d+))?", re.IGNORECASE)
INTERLEAVED = re.compile(r"interleaved=(\d+)(?:-(\d+))?", re.IGNORECASE)


class RtspMessage:
    """Start line, headers in order, body."""

    def __init__(self, head, body):
        lines = head.decode("latin-1").split("\r\n")
        self.start = lines[0]
        self.headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if ":" in line]
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def set_header(self, name, value):
        self.headers = [(key, value if key.lower() == name.lower() else old) for key, old in self.headers]

    def encode(self):
        lines = [self.start] + [f"{key}: {value}" for key, value in self.headers]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + self.body


async def read_item(reader):
    """The next interleaved frame (channel, payload) or RTSP message; None at the end."""
    try:
        first = await reader.readexactly(1)
    except asyncio.IncompleteReadError:
        return None
    if first[0] == INTERLEAVE_MARK:
        header = await reader.readexactly(3)
        length = int.from_bytes(header[1:3], "big")
        return header[0], await reader.readexactly(length)
    head = first
    while not head.endswith(b"\r\n\r\n"):
        head += await reader.readuntil(b"\n")
        if len(head) > MAX_HEADER_BYTES:
            raise ValueError(f"RTSP header longer than {MAX_HEADER_BYTES} bytes")
    message = RtspMessage(head[:-4], b"")
    length = int(message.header("Content-Length") or 0)
    if not 0 <= length <= MAX_BODY_BYTES:
        raise ValueError(f"RTSP body of {length} bytes")
    message.body = await reader.readexactly(length)
    return message


def video_controls(sdp):
    """The control attributes of the video media of an SDP text."""
    controls, media = [], None
    for line in sdp.splitlines():
        if line.startswith("m="):
            media = line[2:].split(" ", 1)[0]
        elif line.startswith("a=control:") and media == "video":
            controls.append(line[len("a=control:"):].strip())
    return controls


def is_video_url(url, controls):
    if not controls:
        return True  # nothing learnt from a description: impair every stream
    path = urllib.parse.urlsplit(url).path.rstrip("/")
    return any(url == control or path.endswith("/" + control) or path == control for control in controls)


def port_pair(transport, name):
    for key, low, high in PORT_RANGE.findall(transport):
        if key.lower() == name:
            return int(low), int(high or int(low) + 1)
    return None


def replace_ports(transport, name, pair):
    def swap(match):
        if match.group(1).lower() != name:
            return match.group(0)
        return f"{match.group(1)}={pair[0]}-{pair[1]}"
    return PORT_RANGE.sub(swap, transport)


class RtspConnection:
    """One client connection and the camera connection the relay opened for it."""

    def __init__(self, relay, client_reader, client_writer):
        self._relay = relay
        self._client_reader = client_reader
        self._client_writer = client_writer
        self._camera_writer = None
        self._controls = []
        self._setups = {}  # CSeq -> (is video, client's ports or None, camera-facing UdpPair)
        self._channels = {}  # interleaved RTP channel -> ImpairedStream
        self._udp = []
        self._streams = []
        self.client_host = client_writer.get_extra_info("peername")[0]

    async def run(self):
        relay = self._relay
        try:
            camera_reader, self._camera_writer = await asyncio.open_connection(relay.camera_host, relay.camera_port)
        except OSError as error:
            log(f"camera unreachable: {error}")
            self._client_writer.close()
            return
        upstream = asyncio.ensure_future(self._pump_requests())
        downstream = asyncio.ensure_future(self._pump_answers(camera_reader))
        try:
            await asyncio.wait([upstream, downstream], return_when=asyncio.FIRST_COMPLETED)
        finally:
            for task in (upstream, downstream):
                task.cancel()
            self.close()

    def close(self):
        for stream in self._streams:
            stream.close()
        for pair in self._udp:
            pair.close()
        for writer in (self._client_writer, self._camera_writer):
            if writer is not None:
                writer.close()

    async def _pump_requests(self):
        while True:
            item = await read_item(self._client_reader)
            if item is None:
                return
            if isinstance(item, RtspMessage):
                item = self._rewrite_request(item)
                self._camera_writer.write(item.encode())
            else:
                channel, payload = item
                self._camera_writer.write(bytes([INTERLEAVE_MARK, channel]) + len(payload).to_bytes(2, "big") + payload)
            await self._camera_writer.drain()

    async def _pump_answers(self, camera_reader):
        while True:
            item = await read_item(camera_reader)
            if item is None:
                return
            if isinstance(item, RtspMessage):
                self._client_writer.write(self._rewrite_answer(item).encode())
            else:
                channel, payload = item
                stream = self._channels.get(channel)
                if stream is None:
                    self._send_frame(channel, payload)
                else:
                    stream.handle(payload)
            await self._client_writer.drain()

    def _send_frame(self, channel, payload):
        if not self._client_writer.is_closing():
            self._client_writer.write(bytes([INTERLEAVE_MARK, channel]) + len(payload).to_bytes(2, "big") + payload)

    def _rewrite_request(self, message):
        parts = message.start.split(" ")
        if len(parts) < 2 or parts[0].upper() != "SETUP":
            return message
        transport = message.header("Transport") or ""
        client_ports = port_pair(transport, "client_port")
        camera_side = None
        if client_ports is not None and "interleaved" not in transport.lower():
            camera_side = UdpPair(self._relay.bind)
            self._udp.append(camera_side)
            message.set_header("Transport", replace_ports(transport, "client_port", camera_side.ports))
        self._setups[message.header("CSeq")] = (is_video_url(parts[1], self._controls), client_ports, camera_side)
        return message

    def _rewrite_answer(self, message):
        content_type = (message.header("Content-Type") or "").lower()
        if content_type.startswith("application/sdp"):
            self._controls = video_controls(message.body.decode("latin-1"))
        setup = self._setups.pop(message.header("CSeq"), None)
        transport = message.header("Transport")
        if setup is None or transport is None:
            return message
        video, client_ports, camera_side = setup
        interleaved = INTERLEAVED.search(transport)
        if interleaved and camera_side is None:
            if video:
                channel = int(interleaved.group(1))
                stream = self._new_stream("tcp", lambda payload: self._send_frame(channel, payload))
                self._channels[channel] = stream
                log(f"stream {stream.number} video tcp channel {channel}")
            return message
        server_ports = port_pair(transport, "server_port")
        if camera_side is None or server_ports is None:
            return message
        client_side = UdpPair(self._relay.bind)
        self._udp.append(client_side)
        camera_host = self._relay.camera_host
        camera_side.connect(camera_host, server_ports, client_side)
        client_side.connect(self.client_host, client_ports, camera_side)
        if video:
            stream = self._new_stream("udp", client_side.send_rtp)
            camera_side.rtp_filter = stream.handle
            log(f"stream {stream.number} video udp ports {client_side.ports[0]}-{client_side.ports[1]}")
        transport = replace_ports(transport, "client_port", client_ports)
        message.set_header("Transport", replace_ports(transport, "server_port", client_side.ports))
        return message

    def _new_stream(self, transport, send):
        relay = self._relay
        number = relay.next_stream_number()
        stream = ImpairedStream(number, transport, relay.plan.stream_chooser(number), relay.plan, relay.truth, send,
                                asyncio.get_event_loop().call_later, relay.log_sent)
        self._streams.append(stream)
        return stream
