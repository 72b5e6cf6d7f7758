"""The local test camera: an RTSP and MJPEG server on GStreamer for vidsonde's demo and tests."""
