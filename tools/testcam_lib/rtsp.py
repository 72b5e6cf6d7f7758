"""The RTSP side of the test camera: GStreamer's server with one shared media per distinct URL,
login, session reporting and the fault switches."""

import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

from .answers import AnswerEditor  # noqa: E402
from .cbindings import (answer_interleaved_from, drop_request_body, offer_methods,  # noqa: E402
                        play_before_answer, set_response_status)
from .earlyplay import EarlyPlay  # noqa: E402
from .faults import MediaFaults  # noqa: E402
from .liveness import StrictLiveness  # noqa: E402
from .log import log  # noqa: E402
from .packets import PacketRewriter  # noqa: E402
from .paramsets import ParameterSetStripper  # noqa: E402
from .rtcp import ClientRtcp  # noqa: E402
from .senderreports import SenderReports, WallClockFault  # noqa: E402
from .streamfaults import (FreezeWindow, KeyFrameRepeat, MediaClock, RawVideo,  # noqa: E402
                           TimestampRewriter)
from .streamparams import (AGGREGATE_ALL_MTU, RAW_VIDEO, Look, ParamError, StreamParams,  # noqa: E402
                           parameter_set_source, video_payloader)

# GStreamer's payloader default: what a client gets without a Blocksize header.
DEFAULT_MTU = 1400

MOUNT_PATH = "/tarn-media/media.amp"
SWEEP_MS = 500
STRICT_LIVENESS_GRACE_S = 5
ROLE = "user"
# Requests whose pre-request signal lets --status answer for them.
PRE_REQUEST_SIGNALS = (
    "pre-options-request", "pre-describe-request", "pre-setup-request", "pre-play-request",
    "pre-pause-request", "pre-teardown-request", "pre-set-parameter-request",
    "pre-get-parameter-request", "pre-announce-request", "pre-record-request",
)


class CameraFactory(GstRtspServer.RTSPMediaFactory):
    """Builds each media from its URL's query; the query is part of the sharing key."""

    def __init__(self, options, client_rtcp, early_play):
        super().__init__()
        self.options = options
        self.client_rtcp = client_rtcp  # ClientRtcp or None
        self.early_play = early_play  # EarlyPlay or None
        self.lock = threading.Lock()
        self.generations = {}  # stream key -> [generation, media of that generation or None]
        # Key being constructed, per thread. Not threading.local: GStreamer's threads get a
        # fresh Python thread state on every callback, which would forget it in between.
        self.constructing = {}

    def do_gen_key(self, url):
        # Equal parameters share one encoder even when unknown extras differ in the text.
        try:
            key = "%s?%r" % (url.abspath, StreamParams(url.query).key())
        except ParamError:
            key = "%s?%s" % (url.abspath, url.query or "")
        # GStreamer keeps a shared media in its cache while the last client's thread tears it
        # down, and answers 503 to a client that picks it up then. A new generation of the key
        # gives that client a fresh media instead.
        with self.lock:
            entry = self.generations.setdefault(key, [0, None])
            if entry[1] is not None and _going_away(entry[1]):
                entry[0] += 1
                entry[1] = None
            self.constructing[threading.get_ident()] = key
            return f"{key}#{entry[0]}"

    def do_create_element(self, url):
        try:
            params = StreamParams(url.query)
        except ParamError as error:
            print(f"testcam: refused {url.abspath}?{url.query}: {error}", file=sys.stderr)
            return None
        return Gst.parse_launch(params.rtsp_launch(self.options.aggregate, self.options.audio_first,
                                                   params_in_band=not self.options.params_only_in_sdp,
                                                   look=Look.of(self.options)))

    def do_configure(self, media):
        GstRtspServer.RTSPMediaFactory.do_configure(self, media)
        # Runs on the thread that generated the key, right after it.
        media.was_prepared = False
        media.connect("prepared", _mark_prepared)
        with self.lock:
            entry = self.generations.get(self.constructing.pop(threading.get_ident(), None))
            if entry is not None and entry[1] is None:
                entry[1] = media
        o = self.options
        if self.client_rtcp is not None:
            media.connect("prepared", self.client_rtcp.watch)
        video_pay = media.get_element().get_by_name(video_payloader(o.audio_first))
        timestamps = _configure_stream_faults(o, media, video_pay)
        if o.count_frames:
            media.frames = FrameCounter(track_order=o.b_frames is not None)
            # One buffer per picture goes into the payloader, however it is then packetized.
            video_pay.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, media.frames.probe)
        codec = _codec_of(video_pay)
        if o.params_only_in_sdp and codec in ("h264", "h265"):
            ParameterSetStripper(codec).attach(media.get_element().get_by_name(parameter_set_source(codec)))
        if self.early_play is not None:
            self.early_play.watch(media, video_pay)
        if o.bye_after is not None:
            ByeAfter(o.bye_after).attach(media.get_element().get_by_name("src"))
        if o.stall_after is None and o.drop_every is None and not o.marker_on_params and timestamps is None:
            return
        faults = MediaFaults(o)
        element = media.get_element()
        if o.stall_after is not None:
            # Holding back raw frames stops the stream without a sequence gap, as a camera
            # whose sensor hangs would.
            src = element.get_by_name("src").get_static_pad("src")
            src.add_probe(Gst.PadProbeType.BUFFER, _stall_probe, faults)
        if o.drop_every is not None or o.marker_on_params or timestamps is not None:
            pay = element.get_by_name(video_payloader(o.audio_first))
            PacketRewriter(faults if o.drop_every is not None else None, _codec_of(pay),
                           o.marker_on_params, timestamps).attach(pay)


def _configure_stream_faults(o, media, video_pay):
    """Sets up the stream faults of one media; returns its TimestampRewriter or None."""
    element = media.get_element()
    wall_fault = o.sr_wall_offset is not None or bool(o.sr_wall_ppm) or bool(o.sr_wall_step)
    sender_reports = wall_fault or o.no_sender_reports or o.log_sr
    if not (o.ts_jump or o.rtp_clock_ppm or o.freeze_after is not None or sender_reports
            or o.static_scene):
        return None
    # First, so the first frame is seen before any other probe can hold it back.
    clock = MediaClock()
    clock.attach(element.get_by_name("src"))
    window = None
    if o.freeze_after is not None:
        window = FreezeWindow(o.freeze_after, o.freeze_for, o.freeze_mode)
        if o.freeze_mode == "repeat":
            KeyFrameRepeat(clock, window).attach(video_pay)
    still = window if o.freeze_mode == "still" else None
    if o.static_scene or still is not None:
        RawVideo(clock, still, o.static_scene).attach(element.get_by_name(RAW_VIDEO))
    if sender_reports:
        wall = WallClockFault(clock, o.sr_wall_offset, o.sr_wall_ppm, o.sr_wall_step) if wall_fault else None
        # The server numbers its streams as it names the payloaders: pay0, pay1, ...
        SenderReports(o.no_sender_reports, wall).attach(media, 1 if o.audio_first else 0)
    if o.ts_jump or o.rtp_clock_ppm:
        return TimestampRewriter(clock, o.ts_jump, o.rtp_clock_ppm)
    return None


class ByeAfter:
    """--bye-after: the media's video source ends N seconds after its first frame. The end of
    stream reaches the payloader and then rtpbin, whose RTP session says BYE for its source in
    the next RTCP packet; the RTSP session and its connection stay as they are."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.started = None
        self.ended = False
        self.lock = threading.Lock()

    def attach(self, source):
        self.source = source
        source.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self.probe)

    def probe(self, _pad, _info):
        now = time.monotonic()
        with self.lock:
            if self.started is None:
                self.started = now
            if now - self.started < self.seconds:
                return Gst.PadProbeReturn.OK
            first, self.ended = not self.ended, True
        if first:
            log(f"bye after {now - self.started:.1f} s")
            # Not from the streaming thread that runs this probe: the source pushes the end itself.
            threading.Thread(target=self.source.send_event, args=(Gst.Event.new_eos(),), daemon=True).start()
        return Gst.PadProbeReturn.DROP


class FrameCounter:
    """Pictures one media has sent; GStreamer's streaming thread counts, clients read. With
    `track_order` it also counts, per session following it, the pictures sent with a
    presentation time below the highest one sent before them in that session (B-frames)."""

    def __init__(self, track_order=False):
        self.lock = threading.Lock()
        self.count = 0
        self.track_order = track_order
        self.order = {}  # session id -> [highest presentation time, pictures out of order]

    def probe(self, _pad, info):
        pts = info.get_buffer().pts if self.track_order else None
        with self.lock:
            self.count += 1
            for seen in self.order.values():
                if seen[0] is not None and pts < seen[0]:
                    seen[1] += 1
                else:
                    seen[0] = pts
        return Gst.PadProbeReturn.OK

    def value(self):
        with self.lock:
            return self.count

    def follow(self, session_id):
        """The count now; the session's order is tracked from here on."""
        with self.lock:
            if self.track_order:
                self.order.setdefault(session_id, [None, 0])
            return self.count

    def reordered(self, session_id):
        """Pictures out of order since the session was followed; it is then forgotten."""
        with self.lock:
            seen = self.order.pop(session_id, None)
        return None if seen is None else seen[1]


class SentFrames:
    """--count-frames: per session, the pictures its media sent from its PLAY to its end."""

    def __init__(self):
        self.lock = threading.Lock()
        self.marks = {}  # session id -> (FrameCounter, count at PLAY)

    def played(self, _client, ctx):
        counter = getattr(ctx.media, "frames", None) if ctx.media is not None else None
        if counter is None or ctx.session is None:
            return
        self.mark(ctx.session.get_sessionid(), counter)

    def mark(self, session_id, counter):
        """The session's frames count from now on; a later mark is ignored."""
        if counter is None:
            return
        with self.lock:
            if session_id not in self.marks:
                self.marks[session_id] = (counter, counter.follow(session_id))

    def session_ended(self, session_id):
        with self.lock:
            mark = self.marks.pop(session_id, None)
        if mark is None:
            return
        counter, first = mark
        reordered = counter.reordered(session_id)
        line = f"frames session={session_id} sent={counter.value() - first}"
        log(line if reordered is None else f"{line} reordered={reordered}")


def _mark_prepared(media):
    media.was_prepared = True


def _going_away(media):
    status = media.get_status()
    return (status in (GstRtspServer.RTSPMediaStatus.UNPREPARING, GstRtspServer.RTSPMediaStatus.ERROR)
            or (status == GstRtspServer.RTSPMediaStatus.UNPREPARED and media.was_prepared))


def _stall_probe(pad, info, faults):
    return Gst.PadProbeReturn.DROP if faults.stalled() else Gst.PadProbeReturn.OK


def _codec_of(payloader):
    return {"rtph264pay": "h264", "rtph265pay": "h265"}.get(payloader.get_factory().get_name(), "jpeg")


class SessionReporter:
    """Prints one line when a client's RTSP session starts and one when it ends, whichever way
    it ends (TEARDOWN, time-out, or the client's connection going away)."""

    def __init__(self, pool, on_ended=()):
        self.lock = threading.Lock()
        self.open = {}  # session id -> client that created it
        self.on_ended = on_ended  # callables told each ended session id
        pool.connect("session-removed", lambda _pool, session: self.ended(session.get_sessionid()))

    def started(self, client, session_id):
        with self.lock:
            self.open[session_id] = client
        log(f"session started {session_id}")

    def ended(self, session_id):
        with self.lock:
            if self.open.pop(session_id, None) is None:
                return
        for tell in self.on_ended:
            tell(session_id)
        log(f"session ended {session_id}")

    def client_closed(self, client):
        with self.lock:
            ids = [sid for sid, owner in self.open.items() if owner is client]
        for sid in ids:
            self.ended(sid)


class RtspCamera:
    """Owns the GStreamer RTSP server and applies the command-line options to every client."""

    def __init__(self, options):
        self.options = options
        self.status = None if options.status is None else status_code(options.status)
        self.describe_status = (None if options.describe_status is None
                                else status_code(options.describe_status))
        self.server = GstRtspServer.RTSPServer()
        self.server.set_address(options.bind)
        self.server.set_service(str(options.port))
        self.server.set_backlog(options.backlog)
        self.clients = []  # connected clients; GStreamer reports on more than one thread
        self.clients_lock = threading.Lock()
        sessions = self.server.get_session_pool()
        self.liveness = (StrictLiveness(options.session_timeout, self._drop_session)
                         if options.strict_liveness else None)
        self.client_rtcp = (ClientRtcp(options.log_rtcp, self.liveness)
                            if options.log_rtcp or self.liveness else None)
        self.answers = AnswerEditor(options.content_base, options.multicast_answer_without_word,
                                    options.other_client_ports, options.declared_fps)
        if options.interleaved_base is not None:
            answer_interleaved_from(options.interleaved_base)
        self.sent_frames = SentFrames() if options.count_frames else None
        self.early_play = EarlyPlay(self.sent_frames) if options.rtp_before_play_answer else None
        if self.early_play is not None:
            play_before_answer(self.early_play.started)

        factory = CameraFactory(options, self.client_rtcp, self.early_play)
        factory.set_shared(True)
        protocols = GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP
        if options.multicast_iface:
            first, last = options.multicast_range
            low, high = options.multicast_ports
            pool = GstRtspServer.RTSPAddressPool()
            if not pool.add_range(first, last, low, high, options.multicast_ttl):
                raise SystemExit(f"testcam: bad multicast range {first}-{last} ports {low}-{high}")
            factory.set_address_pool(pool)
            factory.set_multicast_iface(options.multicast_iface)
            factory.set_max_mcast_ttl(options.multicast_ttl)
            protocols |= GstRtsp.RTSPLowerTrans.UDP_MCAST
        factory.set_protocols(protocols)

        if not options.no_auth:
            self._set_up_auth(factory)
        self.server.get_mount_points().add_factory(MOUNT_PATH, factory)

        on_ended = []
        if self.liveness:
            on_ended.append(self.liveness.ended)
        if self.client_rtcp:
            on_ended.append(self.client_rtcp.session_ended)
        if self.sent_frames:
            on_ended.append(self.sent_frames.session_ended)
        self.reporter = SessionReporter(sessions, on_ended)
        self.server.connect("client-connected", self._client_connected)
        # Sessions only expire when the pool is swept.
        GLib.timeout_add(SWEEP_MS, lambda: sessions.cleanup() >= 0)
        if self.liveness:
            GLib.timeout_add(SWEEP_MS, self.liveness.sweep)

    def _set_up_auth(self, factory):
        o = self.options
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, ROLE)
        auth = GstRtspServer.RTSPAuth()
        basic, digest = o.auth in ("basic", "both"), o.auth in ("digest", "both")
        offer_methods(auth, basic, digest)
        # A scheme not offered is not accepted either.
        if basic:
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(o.user, o.password), token)
        if digest:
            auth.add_digest(o.user, o.password, token)
        self.server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.new_from_string(
            f"{ROLE}, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))

    def attach(self):
        """Starts listening; returns the bound port."""
        if self.server.attach(None) == 0:
            raise SystemExit(f"testcam: cannot listen on {self.options.bind}:{self.options.port}")
        return self.server.get_bound_port()

    def _client_connected(self, server, client):
        o = self.options
        if o.refuse:
            # The client is not attached yet, so close() would upset GStreamer; shutting the
            # socket down hangs up at once and lets the server clean up as after any hang-up.
            client.get_connection().get_read_socket().shutdown(True, True)
            return
        with self.clients_lock:
            self.clients.append(client)
        client.connect("new-session", self._new_session)
        client.connect("closed", self._client_closed)
        client.connect("pre-set-parameter-request", self._set_parameter)
        if self.answers.wanted():
            self.answers.attach(client)
        if self.client_rtcp is not None or o.aggregate == "all" or o.ignore_blocksize:
            client.connect("setup-request", self._setup_done)
        if self.sent_frames:
            client.connect("play-request", self.sent_frames.played)
        if self.liveness:
            # Before the --status handlers: a request answered with an error still counts.
            for name in PRE_REQUEST_SIGNALS:
                client.connect(name, self._request_seen)
        for name in PRE_REQUEST_SIGNALS:
            status = self.status
            if status is None and name == "pre-describe-request":
                status = self.describe_status
            if status is None:
                continue
            if name == "pre-options-request":
                # GStreamer 1.22 frees a stack message when this signal fails and crashes;
                # rewriting its prepared answer gives the same reply safely.
                client.connect(name, self._answer_options, status)
            else:
                client.connect(name, lambda _client, _ctx, s=status: s)
        if o.close_after is not None:
            GLib.timeout_add(int(o.close_after * 1000), self._close_if_open, client)

    def _new_session(self, client, session):
        session.set_timeout(self.options.session_timeout)
        # Announce the time-out even at its default and expire exactly at it (GStreamer adds
        # five seconds of grace otherwise), so tests can rely on the number they asked for.
        session.props.timeout_always_visible = True
        # --strict-liveness expires sessions itself (closing the connection too); GStreamer's
        # own expiry keeps its grace then so as to come second.
        session.props.extra_timeout = STRICT_LIVENESS_GRACE_S if self.liveness else 0
        self.reporter.started(client, session.get_sessionid())
        if self.liveness:
            self.liveness.started(client, session)

    def _setup_done(self, client, ctx):
        if self.client_rtcp is not None and ctx.session is not None and ctx.trans is not None:
            self.client_rtcp.transport_set_up(ctx.session.get_sessionid(), ctx.stream,
                                              ctx.trans.get_transport())
        if self.options.aggregate == "all" and ctx.stream is not None:
            # A Blocksize request header lowers the payloader's MTU for everyone; put it back.
            ctx.stream.set_mtu(AGGREGATE_ALL_MTU)
        elif self.options.ignore_blocksize and ctx.stream is not None:
            ctx.stream.set_mtu(DEFAULT_MTU)

    def _drop_session(self, session, client):
        """Ends a session that gave no sign of life, and closes its client's connection."""
        self.server.get_session_pool().remove(session)
        self._close_if_open(client)

    def _client_closed(self, client):
        self.reporter.client_closed(client)
        with self.clients_lock:
            if client in self.clients:
                self.clients.remove(client)

    def _close_if_open(self, client):
        with self.clients_lock:
            still_open = client in self.clients
        if still_open:
            client.close()
        return False

    def _set_parameter(self, client, ctx):
        # GStreamer answers any SET_PARAMETER body with 451, but cameras accept vidsonde's
        # "Renew-Stream: yes"; without its body the request is a keep-alive and gets 200.
        drop_request_body(ctx, client)
        return GstRtsp.RTSPStatusCode.OK

    def _request_seen(self, _client, ctx):
        # ctx.session is the live session the request's Session header names, if any.
        if ctx.session is not None:
            self.liveness.touch(ctx.session.get_sessionid())
        return GstRtsp.RTSPStatusCode.OK

    def _answer_options(self, client, ctx, status):
        set_response_status(ctx, client, int(status))
        return GstRtsp.RTSPStatusCode.OK

    def close_all(self):
        with self.clients_lock:
            clients = list(self.clients)
        for client in clients:
            client.close()


def status_code(number):
    """The RTSP status enum value for a number, or exit when GStreamer does not know it."""
    try:
        return GstRtsp.RTSPStatusCode(number)
    except ValueError:
        raise SystemExit(f"testcam: GStreamer cannot answer with RTSP status {number}") from None

