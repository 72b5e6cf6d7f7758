#pragma once

#include "session/MultipartParser.h"

/// The multipart parser of an MJPEG stream: every part becomes a JPEG frame.
class HttpJpegParser : public MultipartParser {
public:
    HttpJpegParser() = default;

protected:
    std::unique_ptr<MediaFrame> NewFrame(size_t size) override;
};
