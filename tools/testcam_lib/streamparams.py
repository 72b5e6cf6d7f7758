"""Turns a camera URL's query string into the GStreamer pipeline that makes that stream."""

import re
from urllib.parse import parse_qs

# Limits keep a typo in a test from asking the machine for something it cannot encode.
MAX_WIDTH, MAX_HEIGHT = 3840, 2160
MAX_FPS = 120
MAX_BITRATE_KBPS = 100_000
MAX_GOP = 10_000
CODECS = ("h264", "h265", "jpeg")
# Large enough for parameter sets and a key frame slice of the default stream in one packet;
# an interleaved frame holds at most 65535 bytes and a UDP datagram 65507.
AGGREGATE_ALL_MTU = 60000
# Payloader names: the server announces pay0, pay1, ... in that order as stream=0, stream=1, ...
VIDEO_PAYLOADER = "pay0"
VIDEO_PAYLOADER_AFTER_AUDIO = "pay1"
# Without parameter sets in band: the element whose output goes to the H.265 payloader.
PARAMETER_SET_SOURCE = "parse"
# NAL units with a length before each, one access unit per buffer (avc; hvc1 for H.265).
LENGTH_PREFIXED = ",stream-format=avc,alignment=au"
# The converter whose output goes to the encoder: the raw picture as it is encoded.
RAW_VIDEO = "raw"
DEFAULT_QUANTISER = 23
NOISY_QUANTISER = 10


class ParamError(ValueError):
    """A query parameter the camera cannot honour; the client gets an error answer."""


class Look:
    """What the command line changes in every stream's picture and coding: B-frames, a fixed
    quantiser (a frozen still picture then decodes the same in every frame), a static scene."""

    def __init__(self, b_frames=0, fixed_quantiser=False, static_scene=False):
        self.b_frames = b_frames
        self.fixed_quantiser = fixed_quantiser
        self.static_scene = static_scene

    def default_quantiser(self):
        # A static scene's noise of a few grey levels is quantised away at 23: at 10 every
        # picture still differs (about 8 Mbit/s at 640x480).
        return NOISY_QUANTISER if self.static_scene else DEFAULT_QUANTISER

    @classmethod
    def of(cls, options):
        return cls(options.b_frames or 0, options.freeze_mode == "still" and options.freeze_after is not None,
                   options.static_scene)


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
            if codec not in CODECS:
                raise ParamError(f"videocodec={codec}: expected h264, h265 or jpeg")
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

    def source_launch(self, static_scene=False):
        """Live moving test picture with a clock: every frame differs and carries a time stamp.
        A static scene is a still pattern (SMPTE RP 219 bars: the default pattern's corner of
        snow changes every frame); streamfaults.RawVideo adds its noise at the converter named
        RAW_VIDEO, the last element before the encoder."""
        caps = (f"! video/x-raw,format=I420,width={self.width},height={self.height},"
                f"framerate={self.fps_num}/{self.fps_den} ")
        if static_scene:
            return ("videotestsrc name=src is-live=true pattern=smpte-rp-219 " + caps
                    + f"! videoconvert name={RAW_VIDEO} ! video/x-raw,format=I420 ")
        return (
            "videotestsrc name=src is-live=true pattern=smpte horizontal-speed=2 " + caps
            + "! clockoverlay halignment=right valignment=bottom shaded-background=true "
            'font-desc="Sans 16" time-format="%H:%M:%S" '
            f"! videoconvert name={RAW_VIDEO} ! video/x-raw,format=I420 ")

    def quantiser(self, look=None):
        """The fixed quantiser 10..50 that `compression` asks for, else the look's."""
        if self.compression is not None:
            return 10 + self.compression * 40 // 100
        return look.default_quantiser() if look is not None else DEFAULT_QUANTISER

    def h264_encoder_launch(self, params_in_band=True, look=None):
        look = look or Look()
        if look.fixed_quantiser or (self.bitrate_kbps is None and self.compression is not None):
            # Fixed quantiser when only compression was asked for, or a still picture must
            # decode the same whichever frame carries it.
            rate = f"pass=quant quantizer={self.quantiser(look)}"
        else:
            rate = f"bitrate={self.bitrate_kbps or 1000}"
        # No scene-cut key frames: the key frame interval is then exactly the one asked for.
        # One slice per picture, as a camera sends it (zerolatency would slice by thread count).
        options = "scenecut=0:sliced-threads=0:slices=1"
        profile = "constrained-baseline"
        bframes = ""
        if look.b_frames:
            # zerolatency turns B-frames off; the options string comes after it and turns them
            # back on, exactly N of them (no adaptive choice) and none used as a reference.
            options += f":bframes={look.b_frames}:b-adapt=0:b-pyramid=none"
            profile = "main"
            bframes = f"bframes={look.b_frames} "
        return (f"x264enc name=enc speed-preset=ultrafast tune=zerolatency {rate} {bframes}"
                f'key-int-max={self.gop} option-string="{options}" '
                f"! video/x-h264,profile={profile}" + ("" if params_in_band else LENGTH_PREFIXED) + " ")

    def h265_encoder_launch(self, params_in_band=True, look=None):
        look = look or Look()
        if look.fixed_quantiser or (self.bitrate_kbps is None and self.compression is not None):
            rate = f"qp={self.quantiser(look)}"
        else:
            rate = f"bitrate={self.bitrate_kbps or 1000}"
        # Closed GOPs, so every key frame is an IDR picture (the payloader puts the parameter sets
        # before each); no encoder-settings SEI; one
        # slice and one frame thread, so a picture leaves the encoder whole and at once.
        options = "scenecut=0:open-gop=0:slices=1:frame-threads=1:info=0"
        if look.b_frames:
            # As for H.264: after zerolatency, exactly N B-frames, none a reference.
            options += f":bframes={look.b_frames}:b-adapt=0:b-pyramid=0:rc-lookahead={look.b_frames + 1}"
        return (f"x265enc name=enc speed-preset=ultrafast tune=zerolatency {rate} "
                f"key-int-max={self.gop} "
                f'option-string="{options}" '
                "! video/x-h265,profile=main "
                # x265enc writes byte-stream only; the parser moves the parameter sets into the
                # caps, where the payloader finds them for the SDP once they leave the stream.
                + ("" if params_in_band else f"! h265parse name={PARAMETER_SET_SOURCE} ! video/x-h265"
                   + LENGTH_PREFIXED.replace("avc", "hvc1") + " "))

    def rtsp_launch(self, aggregate="none", audio_first=False, params_in_band=True, look=None):
        """The bin for one RTSP media; the server announces the payloaders pay0, pay1, ...
        Without `params_in_band` the payloader inserts no parameter sets and the stream reaches
        it in length-prefixed form from the element named PARAMETER_SET_SOURCE (or "enc" for
        H.264), where tools/testcam_lib/paramsets.py takes out those the encoder writes."""
        pay = video_payloader(audio_first)
        if self.codec == "jpeg":
            encoder = f"jpegenc name=enc quality={self.jpeg_quality()} ! rtpjpegpay name={pay} pt=26"
        else:
            if self.codec == "h265":
                encoder = self.h265_encoder_launch(params_in_band, look) + f"! rtph265pay name={pay}"
            else:
                encoder = self.h264_encoder_launch(params_in_band, look) + f"! rtph264pay name={pay}"
            encoder += f" pt=96 config-interval={-1 if params_in_band else 0}"
            if aggregate != "none":
                encoder += " aggregate-mode=zero-latency"
            if aggregate == "all":
                encoder += f" mtu={AGGREGATE_ALL_MTU}"
        audio = ""
        if audio_first:
            # 8 kHz G.711 mu-law, as cameras with a microphone send it.
            audio = ("audiotestsrc name=audiosrc is-live=true wave=sine volume=0.2 "
                     "! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay0 pt=0 ")
        return "( " + audio + self.source_launch(look is not None and look.static_scene) + "! " + encoder + " )"

    def mjpeg_launch(self, static_scene=False):
        return (self.source_launch(static_scene)
                + f"! jpegenc quality={self.jpeg_quality()} "
                "! appsink name=sink emit-signals=true max-buffers=2 drop=true sync=false")


def parameter_set_source(codec):
    """Name of the element feeding the video payloader length-prefixed access units when the
    parameter sets stay out of band."""
    return PARAMETER_SET_SOURCE if codec == "h265" else "enc"


def video_payloader(audio_first):
    """Name of the video payloader in the media's bin."""
    return VIDEO_PAYLOADER_AFTER_AUDIO if audio_first else VIDEO_PAYLOADER


def _number(text, name, low, high):
    if not re.fullmatch(r"\d{1,9}", text):
        raise ParamError(f"{name}={text}: expected a whole number")
    value = int(text)
    if not low <= value <= high:
        raise ParamError(f"{name}={text}: out of range {low}..{high}")
    return value
