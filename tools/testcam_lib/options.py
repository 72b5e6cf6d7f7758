"""Command line of the test camera."""

import argparse
import ipaddress

EPILOG = """\
URLs served:
  rtsp://HOST:PORT/tarn-media/media.amp?videocodec=h264|jpeg&resolution=WxH&fps=N[/M]
      &videobitrate=KBPS&videokeyframeinterval=FRAMES&compression=0..100
  http://HOST:HTTP_PORT/tarn-cgi/mjpg/video.cgi?resolution=WxH&fps=N[/M]&compression=0..100
Unknown parameters are ignored. Defaults: H.264, 640x480, 25 fps, a key frame every 25 frames.
Clients asking for the same stream share one encoder.

Output (stdout, one line each): "testcam: ready rtsp=PORT http=PORT" once listening;
"testcam: session started ID" / "testcam: session ended ID" per RTSP session (ID is the RTSP
session id) or MJPEG stream (ID is http-N). Stops cleanly on SIGTERM or SIGINT.

Fault times count from the first frame of a shared RTSP media, and from the start of the
request for an MJPEG stream; --close-after counts from the connection's start.
"""


def parse(argv=None):
    p = argparse.ArgumentParser(
        prog="testcam", description="Local test camera for vidsonde: RTSP (H.264/JPEG over "
        "TCP interleaved, UDP unicast and multicast) and MJPEG over HTTP, on GStreamer.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=_port, default=8554, help="RTSP port; 0 picks a free one (default 8554)")
    p.add_argument("--http-port", type=_port, default=8080,
                   help="MJPEG HTTP port; 0 picks a free one (default 8080)")
    p.add_argument("--bind", default="127.0.0.1", type=_address,
                   help="address to listen on (default 127.0.0.1)")
    p.add_argument("--user", default="root", help="login name (default root)")
    p.add_argument("--password", default="kelp", help="password (default kelp)")
    p.add_argument("--no-auth", action="store_true", help="serve without login")
    p.add_argument("--session-timeout", type=int, default=60, metavar="SECONDS",
                   help="RTSP session time-out announced in the Session header (default 60)")

    m = p.add_argument_group("multicast (off unless --multicast-iface names the interface to send on)")
    m.add_argument("--multicast-iface", metavar="IFACE",
                   help="enable RTP/UDP multicast, sending on this interface only")
    m.add_argument("--multicast-range", type=_range_of(_address), default=("224.3.0.1", "224.3.0.254"),
                   metavar="FIRST-LAST", help="group address pool (default 224.3.0.1-224.3.0.254)")
    m.add_argument("--multicast-ports", type=_range_of(_port), default=(5000, 5999), metavar="LOW-HIGH",
                   help="group port pool (default 5000-5999)")
    m.add_argument("--multicast-ttl", type=int, default=1, help="TTL of multicast packets (default 1)")

    f = p.add_argument_group("fault switches")
    f.add_argument("--stall-after", type=float, metavar="N",
                   help="stop sending media after N seconds, keeping the connection open")
    f.add_argument("--stall-for", type=float, metavar="M",
                   help="with --stall-after: resume after M seconds (default: never)")
    f.add_argument("--close-after", type=float, metavar="N",
                   help="close each client connection N seconds after it was opened")
    f.add_argument("--describe-status", type=_status, metavar="CODE",
                   help="answer every DESCRIBE with this RTSP status (e.g. 404)")
    f.add_argument("--status", type=_status, metavar="CODE",
                   help="answer every RTSP and HTTP request with this status (e.g. 500)")
    f.add_argument("--drop-every", type=int, metavar="N",
                   help="drop every Nth RTP packet after the payloader (the Nth, 2Nth, ...)")
    f.add_argument("--refuse", action="store_true",
                   help="accept and at once close every new RTSP and HTTP connection")
    options = p.parse_args(argv)
    if options.stall_for is not None and options.stall_after is None:
        p.error("--stall-for needs --stall-after")
    if options.drop_every is not None and options.drop_every < 1:
        p.error("--drop-every needs N >= 1")
    if options.session_timeout < 1:
        p.error("--session-timeout needs SECONDS >= 1")
    return options


def _port(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"port out of range: {text}")
    return value


def _address(text):
    try:
        return str(ipaddress.IPv4Address(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an IPv4 address: {text}") from None


def _status(text):
    value = int(text)
    if not 200 <= value <= 599:
        raise argparse.ArgumentTypeError(f"status out of range: {text}")
    return value


def _range_of(kind):
    def parse(text):
        first, sep, last = text.partition("-")
        if not sep:
            raise argparse.ArgumentTypeError(f"expected FIRST-LAST: {text}")
        return kind(first), kind(last)
    return parse
