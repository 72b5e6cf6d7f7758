#include "session/HttpJpegParser.h"

#include "rtp/VideoFrameJPEG.h"

std::unique_ptr<MediaFrame> HttpJpegParser::NewFrame(size_t size) { return std::make_unique<VideoFrameJPEG>(size); }
