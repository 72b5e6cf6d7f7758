"""Calls the GObject bindings cannot express, made on the C objects through ctypes.

All of them are confined here; each checks what it can and otherwise leaves GStreamer's default.
"""

import ctypes

import gi

gi.require_version("GIRepository", "2.0")
from gi.repository import GIRepository, GstRtsp  # noqa: E402

_rtsp_server = ctypes.CDLL("libgstrtspserver-1.0.so.0")
_rtsp = ctypes.CDLL("libgstrtsp-1.0.so.0")
_rtsp_server.gst_rtsp_auth_set_supported_methods.argtypes = [ctypes.c_void_p, ctypes.c_int]
_rtsp.gst_rtsp_message_take_body.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint]
_rtsp.gst_rtsp_message_init_response.argtypes = [
    ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p]
_rtsp.gst_rtsp_status_as_text.argtypes = [ctypes.c_int]
_rtsp.gst_rtsp_status_as_text.restype = ctypes.c_char_p
_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def _context_offsets():
    repo = GIRepository.Repository.get_default()
    info = repo.find_by_name("GstRtspServer", "RTSPContext")
    fields = (GIRepository.struct_info_get_field(info, i)
              for i in range(GIRepository.struct_info_get_n_fields(info)))
    return {f.get_name(): GIRepository.field_info_get_offset(f) for f in fields}


_CONTEXT = _context_offsets()


def gobject_pointer(obj):
    return _capsule_pointer(obj.__gpointer__, None)


def offer_basic_and_digest(auth):
    """The bindings type the method set as a plain enum and refuse BASIC | DIGEST."""
    _rtsp_server.gst_rtsp_auth_set_supported_methods(
        gobject_pointer(auth), int(GstRtsp.RTSPAuthMethod.BASIC) | int(GstRtsp.RTSPAuthMethod.DIGEST))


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
