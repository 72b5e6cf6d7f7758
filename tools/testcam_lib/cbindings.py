"""Calls the GObject bindings cannot express, made on the C objects through ctypes.

All of them are confined here; each checks what it can and otherwise leaves GStreamer's default.
"""

import ctypes

import gi

gi.require_version("GIRepository", "2.0")
from gi.repository import GIRepository, GstRtsp  # noqa: E402

_rtsp_server = ctypes.CDLL("libgstrtspserver-1.0.so.0")
_rtsp = ctypes.CDLL("libgstrtsp-1.0.so.0")
_gobject = ctypes.CDLL("libgobject-2.0.so.0")
_rtsp_server.gst_rtsp_auth_set_supported_methods.argtypes = [ctypes.c_void_p, ctypes.c_int]
_rtsp_server.gst_rtsp_client_get_type.restype = ctypes.c_size_t
_rtsp_server.gst_rtsp_session_media_get_media.argtypes = [ctypes.c_void_p]
_rtsp_server.gst_rtsp_session_media_get_media.restype = ctypes.c_void_p
_rtsp_server.gst_rtsp_session_media_get_transport.argtypes = [ctypes.c_void_p, ctypes.c_uint]
_rtsp_server.gst_rtsp_session_media_get_transport.restype = ctypes.c_void_p
_rtsp_server.gst_rtsp_media_n_streams.argtypes = [ctypes.c_void_p]
_rtsp_server.gst_rtsp_media_n_streams.restype = ctypes.c_uint
_rtsp_server.gst_rtsp_session_media_set_state.argtypes = [ctypes.c_void_p, ctypes.c_int]
_rtsp_server.gst_rtsp_session_media_set_state.restype = ctypes.c_int
_rtsp_server.gst_rtsp_session_get_sessionid.argtypes = [ctypes.c_void_p]
_rtsp_server.gst_rtsp_session_get_sessionid.restype = ctypes.c_char_p
_gobject.g_type_class_ref.argtypes = [ctypes.c_size_t]
_gobject.g_type_class_ref.restype = ctypes.c_void_p
_rtsp.gst_rtsp_message_take_body.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
_rtsp.gst_rtsp_message_init_response.argtypes = [
    ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p]
_rtsp.gst_rtsp_status_as_text.argtypes = [ctypes.c_int]
_rtsp.gst_rtsp_status_as_text.restype = ctypes.c_char_p
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def _field_offsets(namespace, struct):
    repo = GIRepository.Repository.get_default()
    info = repo.find_by_name(namespace, struct)
    fields = (GIRepository.struct_info_get_field(info, i)
              for i in range(GIRepository.struct_info_get_n_fields(info)))
    return {f.get_name(): GIRepository.field_info_get_offset(f) for f in fields}


_CONTEXT = _field_offsets("GstRtspServer", "RTSPContext")
_CLIENT_CLASS = _field_offsets("GstRtspServer", "RTSPClientClass")
_TRANSPORT = _field_offsets("GstRtsp", "RTSPTransport")
_RANGE = _field_offsets("GstRtsp", "RTSPRange")
_CONFIGURE_CLIENT_TRANSPORT = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
_ADJUST_PLAY_RESPONSE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_GST_STATE_PLAYING = 4
_RTSP_STS_OK = 200
_installed_callbacks = []  # ctypes callbacks must outlive every client


def gobject_pointer(obj):
    return _capsule_pointer(obj.__gpointer__, None)


def offer_methods(auth, basic, digest):
    """The bindings type the method set as a plain enum and refuse BASIC | DIGEST."""
    methods = ((int(GstRtsp.RTSPAuthMethod.BASIC) if basic else 0)
               | (int(GstRtsp.RTSPAuthMethod.DIGEST) if digest else 0))
    _rtsp_server.gst_rtsp_auth_set_supported_methods(gobject_pointer(auth), methods)


def _streams_set_up(session_media):
    """How many streams of a session's media already have a transport."""
    if not session_media:
        return 0
    media = _rtsp_server.gst_rtsp_session_media_get_media(session_media)
    streams = _rtsp_server.gst_rtsp_media_n_streams(media) if media else 0
    return sum(1 for i in range(streams)
               if _rtsp_server.gst_rtsp_session_media_get_transport(session_media, i))


def answer_interleaved_from(base):
    """Gives the k-th TCP SETUP of a session the channels base+2k and base+2k+1, whatever the
    client asked for: in the answer, for the packets sent and for the RTCP received.

    GStreamer picks the channels in GstRTSPClient's configure_client_transport, which the
    bindings cannot override; its slot in the class structure (shared by every client) is
    replaced by a wrapper around the original. Call before the first client connects.
    """
    klass = _gobject.g_type_class_ref(_rtsp_server.gst_rtsp_client_get_type())
    slot = ctypes.c_void_p.from_address(klass + _CLIENT_CLASS["configure_client_transport"])
    original = _CONFIGURE_CLIENT_TRANSPORT(slot.value)
    tcp = int(GstRtsp.RTSPLowerTrans.TCP)

    def configure(client, ctx, transport):
        if not original(client, ctx, transport):
            return 0
        if ctypes.c_int.from_address(transport + _TRANSPORT["lower_transport"]).value == tcp:
            # The transport being set up is not in the session media yet.
            session_media = ctypes.c_void_p.from_address(ctx + _CONTEXT["sessmedia"]).value
            channel = base + 2 * _streams_set_up(session_media)
            channels = transport + _TRANSPORT["interleaved"]
            ctypes.c_int.from_address(channels + _RANGE["min"]).value = channel
            ctypes.c_int.from_address(channels + _RANGE["max"]).value = channel + 1
        return 1

    callback = _CONFIGURE_CLIENT_TRANSPORT(configure)
    _installed_callbacks.append((original, callback))
    slot.value = ctypes.cast(callback, ctypes.c_void_p).value


def play_before_answer(started):
    """Starts each PLAY's stream before its answer goes out.

    GStreamer's handle_play_request sends the PLAY answer and only then sets the session's
    media playing. Its client class slot adjust_play_response (shared by every client) runs
    just before the answer is sent: a wrapper around it sets the session media playing there
    and calls `started(media_pointer, session_id)`, which may wait for packets to leave before
    the answer follows. Call before the first client connects.
    """
    klass = _gobject.g_type_class_ref(_rtsp_server.gst_rtsp_client_get_type())
    slot = ctypes.c_void_p.from_address(klass + _CLIENT_CLASS["adjust_play_response"])
    original = _ADJUST_PLAY_RESPONSE(slot.value) if slot.value else None

    def adjust(client, ctx):
        if original is not None:
            code = original(client, ctx)
            if code != _RTSP_STS_OK:
                return code
        session_media = ctypes.c_void_p.from_address(ctx + _CONTEXT["sessmedia"]).value
        media = ctypes.c_void_p.from_address(ctx + _CONTEXT["media"]).value
        session = ctypes.c_void_p.from_address(ctx + _CONTEXT["session"]).value
        if session_media:
            _rtsp_server.gst_rtsp_session_media_set_state(session_media, _GST_STATE_PLAYING)
            session_id = _rtsp_server.gst_rtsp_session_get_sessionid(session) if session else None
            started(media, session_id.decode("ascii", "replace") if session_id else None)
        return _RTSP_STS_OK

    callback = _ADJUST_PLAY_RESPONSE(adjust)
    _installed_callbacks.append((original, callback))
    slot.value = ctypes.cast(callback, ctypes.c_void_p).value


def _context_field(ctx, client, name):
    """A pointer field of the C GstRTSPContext behind a signal's ctx argument, or None.

    The bindings hand out copies of ctx.request and ctx.response, so the struct is read
    directly: a boxed wrapper keeps its pointer right after the object header. The client
    field is checked first, so a wrapper of another layout is left alone.
    """
    context = ctypes.c_void_p.from_address(id(ctx) + object.__basicsize__).value
    if not context:
        return None
    if ctypes.c_void_p.from_address(context + _CONTEXT["client"]).value != gobject_pointer(client):
        return None
    return ctypes.c_void_p.from_address(context + _CONTEXT[name]).value


def drop_request_body(ctx, client):
    """Empties the body of the request being handled; returns whether it could."""
    request = _context_field(ctx, client, "request")
    return bool(request) and _rtsp.gst_rtsp_message_take_body(request, None, 0) == 0


def set_response_status(ctx, client, code):
    """Turns the prepared answer of the request being handled into a bare `code` answer."""
    request = _context_field(ctx, client, "request")
    response = _context_field(ctx, client, "response")
    if not (request and response):
        return False
    return _rtsp.gst_rtsp_message_init_response(
        response, code, _rtsp.gst_rtsp_status_as_text(code), request) == 0
