"""Turns a camera URL's query string into the GStreamer pipeline that makes that stream."""

import re
from urllib.parse import parse_qs

# Limits keep a typo in a test from asking the machine for something it cannot encode.
MAX_WIDTH, MAX_HEIGHT = 3840, 2160
MAX_FPS = 120
MAX_BITRATE_KBPS = 100_000
MAX_GOP = 10_000


class ParamError(ValueError):
    """A query parameter the camera cannot honour; the client gets an error answer."""


class StreamParams:
    """The video parameters of one stream request; unknown query parameters are ignored."""

    def __init__(self, query=""):
        self.codec = "h264"
        self.width, self.height = 640, 480
        self.fps_num, self.fps_den = 25, 1
        self.bitrate_kbps = None
        self.gop = 25
        self.compression = None
        fields = parse_qs(query or "", keep_blank_values=True)

        def last(name):
            values = fields.get(name)
            return values[-1] if values else None

        codec = last("videocodec")
        if codec is not None:
            if codec not in ("h264", "jpeg"):
                raise ParamError(f"videocodec={codec}: expected h264 or jpeg")
            self.codec = codec
        resolution = last("resolution")
        if resolution is not None:
            m = re.fullmatch(r"(\d{1,5})x(\d{1,5})", resolution)
            if not m:
                raise ParamError(f"resolution={resolution}: expected WxH")
            self.width, self.height = int(m.group(1)), int(m.group(2))
            if not (16 <= self.width <= MAX_WIDTH and 16 <= self.height <= MAX_HEIGHT):
                raise ParamError(f"resolution={resolution}: out of range")
        fps = last("fps")
        if fps is not None:
            m = re.fullmatch(r"(\d{1,6})(?:/(\d{1,6}))?", fps)
            if not m:
                raise ParamError(f"fps={fps}: expected N or N/M")
            self.fps_num, self.fps_den = int(m.group(1)), int(m.group(2) or 1)
            if self.fps_den == 0 or self.fps_num == 0 or self.fps_num > MAX_FPS * self.fps_den:
                raise ParamError(f"fps={fps}: out of range")
        bitrate = last("videobitrate")
        if bitrate is not None:
            self.bitrate_kbps = _number(bitrate, "videobitrate", 1, MAX_BITRATE_KBPS)
        gop = last("videokeyframeinterval")
        if gop is not None:
            self.gop = _number(gop, "videokeyframeinterval", 1, MAX_GOP)
        compression = last("compression")
        if compression is not None:
            self.compression = _number(compression, "compression", 0, 100)

    def key(self):
        """Requests that differ only in ignored parameters can share one encoder."""
        return (self.codec, self.width, self.height, self.fps_num, self.fps_den,
                self.bitrate_kbps, self.gop, self.compression)

    def jpeg_quality(self):
        # Compression counts up where JPEG quality counts down.
        return 85 if self.compression is None else max(1, 100 - self.compression)

    def source_launch(self):
        """Live moving test picture with a clock: every frame differs and carries a time stamp."""
        return (
            "videotestsrc name=src is-live=true pattern=smpte horizontal-speed=2 "
            f"! video/x-raw,format=I420,width={self.width},height={self.height},"
            f"framerate={self.fps_num}/{self.fps_den} "
            "! clockoverlay halignment=right valignment=bottom shaded-background=true "
            'font-desc="Sans 16" time-format="%H:%M:%S" '
            "! videoconvert ! video/x-raw,format=I420 ")

    def h264_encoder_launch(self):
        if self.bitrate_kbps is not None or self.compression is None:
            rate = f"bitrate={self.bitrate_kbps or 1000}"
        else:
            # Fixed quantiser 10..50 when only compression was asked for.
            rate = f"pass=quant quantizer={10 + self.compression * 40 // 100}"
        # No scene-cut key frames: the key frame interval is then exactly the one asked for.
        # One slice per picture, as a camera sends it (zerolatency would slice by thread count).
        return (f"x264enc name=enc speed-preset=ultrafast tune=zerolatency {rate} "
                f'key-int-max={self.gop} option-string="scenecut=0:sliced-threads=0:slices=1" '
                "! video/x-h264,profile=constrained-baseline ")

    def rtsp_launch(self):
        """The bin for one RTSP media; pay0 is the stream the server announces."""
        if self.codec == "jpeg":
            encoder = f"jpegenc name=enc quality={self.jpeg_quality()} ! rtpjpegpay name=pay0 pt=26"
        else:
            encoder = self.h264_encoder_launch() + "! rtph264pay name=pay0 pt=96 config-interval=-1"
        return "( " + self.source_launch() + "! " + encoder + " )"

    def mjpeg_launch(self):
        return (self.source_launch()
                + f"! jpegenc quality={self.jpeg_quality()} "
                "! appsink name=sink emit-signals=true max-buffers=2 drop=true sync=false")


def _number(text, name, low, high):
    if not re.fullmatch(r"\d{1,9}", text):
        raise ParamError(f"{name}={text}: expected a whole number")
    value = int(text)
    if not low <= value <= high:
        raise ParamError(f"{name}={text}: out of range {low}..{high}")
    return value
