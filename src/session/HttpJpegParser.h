#pragma once

#include <cstddef>
#include <cstdint>

#include "session/MultipartParser.h"

/// The multipart parser of an MJPEG stream: every part becomes a JPEG frame. An image sent
/// without a length ends at its end-of-image marker, found by walking the JPEG's segments.
class HttpJpegParser : public MultipartParser {
public:
    HttpJpegParser() = default;

protected:
    std::unique_ptr<MediaFrame> NewFrame(size_t capacity) override;
    void BeginImage() override;
    size_t FindImageEnd(std::span<const uint8_t> bytes) override;

private:
    /// Where the walk through the image stands.
    enum class Scan {
        Start,          // expecting FF of the start-of-image marker
        StartCode,      // expecting D8
        Marker,         // expecting the FF of the next segment
        MarkerCode,     // the byte after FF
        LengthHigh,     // segment length, high byte
        LengthLow,      // segment length, low byte
        Segment,        // skipping a segment's payload
        Entropy,        // coded data: looking for FF
        EntropyMarker,  // the byte after an FF in coded data
        NotJpeg,        // no start-of-image: only the delimiter ends it
    };
    /// One byte of the walk outside the bulk states; true at the end-of-image marker.
    bool Step(uint8_t byte);
    /// After FF: a marker without payload, or the start of a segment with a length.
    void MarkerStarts(uint8_t code, Scan standaloneNext);

    Scan scan = Scan::Start;
    uint8_t lengthHigh = 0;
    size_t segmentLeft = 0;
    bool segmentIsScan = false;  // the segment is a start-of-scan header: coded data follows
};
