"""Command line of the test camera."""

import argparse
import ipaddress
import re

AUTH_SCHEMES = ("basic", "digest", "both")
AGGREGATE_MODES = ("none", "params", "all")
CONTENT_BASE_STYLES = ("default", "none", "no-slash", "absolute")
MAX_INTERLEAVED_BASE = 252
FREEZE_MODES = ("repeat", "still")
MAX_B_FRAMES = 4
# A clock off by more than this is no longer a clock a client should try to follow.
MAX_PPM = 100_000
MAX_DECLARED_FPS = 1000

EPILOG = """\
URLs served:
  rtsp://HOST:PORT/tarn-media/media.amp?videocodec=h264|h265|jpeg&resolution=WxH&fps=N[/M]
      &videobitrate=KBPS&videokeyframeinterval=FRAMES&compression=0..100
  http://HOST:HTTP_PORT/tarn-cgi/mjpg/video.cgi?resolution=WxH&fps=N[/M]&compression=0..100
Unknown parameters are ignored. Defaults: H.264, 640x480, 25 fps, a key frame every 25 frames.
Clients asking for the same stream share one encoder.

Output (stdout, one line each): "testcam: ready rtsp=PORT http=PORT" once listening;
"testcam: session started ID" / "testcam: session ended ID" per RTSP session (ID is the RTSP
session id) or MJPEG stream (ID is http-N). Stops cleanly on SIGTERM or SIGINT. With --log-rtcp:
"testcam: rr session=ID ssrc=0x%08x fraction=F lost=N highest=S jitter=J lsr=0x%08x dlsr=N" per
report block of each receiver report a client sends.

Fault times count from the first frame of a shared RTSP media, and from the start of the
request for an MJPEG stream; --close-after counts from the connection's start. The stream faults
print what they did ("testcam: timestamps jumped ...", "testcam: frozen after ...", "testcam:
sender report ntp=..."); see tools/TESTCAM.md. Negative values: --ts-jump=-500@3.
"""


def parse(argv=None):
    p = argparse.ArgumentParser(
        prog="testcam", description="Local test camera for vidsonde: RTSP (H.264/H.265/JPEG over "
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
    p.add_argument("--auth", choices=AUTH_SCHEMES, default="both",
                   help="login schemes offered over RTSP and HTTP (default both)")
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

    h = p.add_argument_group("habits of real cameras")
    h.add_argument("--aggregate", choices=AGGREGATE_MODES, default="none",
                   help="H.264/H.265 aggregation packets: none; params (parameter sets in one STAP-A/AP, "
                   "slices fragmented as usual); all (parameter sets and the key frame slice in one)")
    h.add_argument("--marker-on-params", action="store_true",
                   help="also set the RTP marker bit on packets holding only parameter sets or SEI")
    h.add_argument("--audio-first", action="store_true",
                   help="add a PCMU audio stream, listed before the video in the SDP")
    h.add_argument("--interleaved-base", type=_channel, metavar="N",
                   help="answer every TCP SETUP with interleaved=N-(N+1) (a session's second "
                   "SETUP: N+2, N+3) whatever the client asked, and send on those channels")
    h.add_argument("--content-base", choices=CONTENT_BASE_STYLES, default="default",
                   help="DESCRIBE answer: default (GStreamer's), none (no Content-Base header), "
                   "no-slash (Content-Base without its final /), absolute (absolute media control URLs)")
    h.add_argument("--multicast-answer-without-word", action="store_true",
                   help="answer a multicast SETUP with Transport: RTP/AVP/UDP;destination=GROUP;port=A-B;"
                   "ttl=T;mode=play, without the word multicast (as VLC does)")
    h.add_argument("--other-client-ports", action="store_true",
                   help="answer a UDP unicast SETUP with client_port=(A+2)-(B+2) where the client "
                   "asked for A-B, as a misconfigured camera or relay does")
    h.add_argument("--rtp-before-play-answer", action="store_true",
                   help="start a session's RTP (UDP or interleaved) before its PLAY answer goes out")
    h.add_argument("--params-only-in-sdp", action="store_true",
                   help="H.264/H.265 parameter sets (VPS, SPS, PPS) only in the SDP, none in the stream")
    h.add_argument("--strict-liveness", action="store_true",
                   help="drop a session, closing its connection, when within its time-out it sent "
                   "neither an RTSP request naming it nor an RTCP packet (TCP and UDP alike)")
    h.add_argument("--log-rtcp", action="store_true",
                   help='print "testcam: rr session=ID ssrc=... fraction=... lost=..." per receiver report block')
    h.add_argument("--mjpeg-lowercase-headers", action="store_true",
                   help="write part headers as FFmpeg does: Content-type, Content-length")
    h.add_argument("--mjpeg-no-length", action="store_true",
                   help="write parts without a length header, cut only by the boundary")

    b = p.add_argument_group("benchmarks")
    b.add_argument("--ignore-blocksize", action="store_true",
                   help="keep the payloader's MTU at 1400 whatever a client's Blocksize header asks, "
                   "so every client of a shared media gets the same packets")
    b.add_argument("--backlog", type=int, default=5, metavar="N",
                   help="RTSP listen backlog (default 5, GStreamer's): connections beyond it wait for "
                   "the kernel's SYN retries, which hundreds of clients starting at once hit")
    b.add_argument("--count-frames", action="store_true",
                   help='print "testcam: frames session=ID sent=N" when a session ends: the pictures '
                   "its media sent between the session's PLAY and its end")

    f = p.add_argument_group("fault switches")
    f.add_argument("--stall-after", type=float, metavar="N",
                   help="stop sending media after N seconds, keeping the connection open")
    f.add_argument("--stall-for", type=float, metavar="M",
                   help="with --stall-after: resume after M seconds (default: never)")
    f.add_argument("--bye-after", type=float, metavar="N",
                   help="end the video after N seconds as a camera ends a stream: its RTP session "
                   "sends RTCP BYE, and the connection stays open")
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

    s = p.add_argument_group("stream faults (video; times from the media's first frame)")
    s.add_argument("--ts-jump", type=_shift_at, action="append", default=[], metavar="MS@T",
                   help="from T seconds on, shift every video RTP timestamp by MS more milliseconds "
                   "(repeatable, cumulative)")
    s.add_argument("--declared-fps", type=_fps, metavar="N[/M]",
                   help="announce a=framerate:N/M (as a decimal) in the SDP's video section; the "
                   "stream keeps its real rate")
    s.add_argument("--b-frames", type=int, choices=range(1, MAX_B_FRAMES + 1), metavar="N",
                   help=f"H.264/H.265: N B-frames (1..{MAX_B_FRAMES}) between reference pictures")
    s.add_argument("--rtp-clock-ppm", type=_ppm, metavar="P",
                   help="video RTP timestamps run P ppm fast (negative: slow) against 90 kHz")
    s.add_argument("--no-sender-reports", action="store_true",
                   help="send no RTCP sender report for the video (each becomes a receiver report)")
    s.add_argument("--sr-wall-offset", type=int, metavar="MS",
                   help="the NTP time of every video sender report is MS ms ahead of the wall clock")
    s.add_argument("--sr-wall-ppm", type=_ppm, metavar="P",
                   help="the NTP time of the video sender reports runs P ppm fast from the first frame")
    s.add_argument("--sr-wall-step", type=_shift_at, action="append", default=[], metavar="MS@T",
                   help="from T seconds on, the sender reports' NTP time is MS ms more (repeatable)")
    s.add_argument("--log-sr", action="store_true",
                   help='print "testcam: sender report ntp=... rtp=... offset_ms=..." per video sender report')
    s.add_argument("--freeze-after", type=float, metavar="T",
                   help="freeze the picture T seconds after the first frame (with --freeze-for)")
    s.add_argument("--freeze-for", type=float, metavar="S", help="length of the freeze in seconds")
    s.add_argument("--freeze-mode", choices=FREEZE_MODES, default="repeat",
                   help="repeat: the last key frame sent again and again; still: the picture going "
                   "into the encoder stops changing (default repeat)")
    s.add_argument("--static-scene", action="store_true",
                   help="a still test pattern without the clock, with a few grey levels of noise per frame")
    options = p.parse_args(argv)
    if options.stall_for is not None and options.stall_after is None:
        p.error("--stall-for needs --stall-after")
    if options.drop_every is not None and options.drop_every < 1:
        p.error("--drop-every needs N >= 1")
    if options.backlog < 1:
        p.error("--backlog needs N >= 1")
    if options.session_timeout < 1:
        p.error("--session-timeout needs SECONDS >= 1")
    if (options.freeze_after is None) != (options.freeze_for is None):
        p.error("--freeze-after and --freeze-for go together")
    if options.freeze_after is not None and (options.freeze_after < 0 or options.freeze_for <= 0):
        p.error("--freeze-after needs T >= 0 and --freeze-for S > 0")
    return options


def _channel(text):
    value = int(text)
    # The pair N, N+1 and a second stream's pair must fit in the interleave header's byte.
    if not 0 <= value <= MAX_INTERLEAVED_BASE:
        raise argparse.ArgumentTypeError(f"channel out of range 0..{MAX_INTERLEAVED_BASE}: {text}")
    return value


def _shift_at(text):
    """MS@T: a signed whole number of milliseconds and a time in seconds, T >= 0."""
    m = re.fullmatch(r"([+-]?\d{1,9})@(\d{1,9}(?:\.\d{1,6})?)", text)
    if not m:
        raise argparse.ArgumentTypeError(f"expected MS@T (e.g. -500@3.5): {text}")
    return int(m.group(1)), float(m.group(2))


def _ppm(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text}") from None
    if not -MAX_PPM <= value <= MAX_PPM:
        raise argparse.ArgumentTypeError(f"ppm out of range -{MAX_PPM}..{MAX_PPM}: {text}")
    return value


def _fps(text):
    m = re.fullmatch(r"(\d{1,6})(?:/(\d{1,6}))?", text)
    if not m:
        raise argparse.ArgumentTypeError(f"expected N or N/M: {text}")
    num, den = int(m.group(1)), int(m.group(2) or 1)
    if num == 0 or den == 0 or num > MAX_DECLARED_FPS * den:
        raise argparse.ArgumentTypeError(f"frame rate out of range: {text}")
    return num, den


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
