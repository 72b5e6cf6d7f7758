#include "session/HttpJpegParser.h"

#include <algorithm>

#include "rtp/ByteReader.h"
#include "rtp/VideoFrameJPEG.h"

namespace {

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kStuffedZero = 0x00;

// Markers that carry no length: TEM, RST0..RST7 and SOI.
bool IsStandalone(uint8_t code) { return code == 0x01 || (code >= 0xD0 && code <= kStartOfImage); }

}  // namespace

std::unique_ptr<MediaFrame> HttpJpegParser::NewFrame(size_t capacity) {
    return std::make_unique<VideoFrameJPEG>(capacity);
}

void HttpJpegParser::BeginImage() {
    scan = Scan::Start;
    segmentLeft = 0;
    segmentIsScan = false;
}

// Segments before the coded data are skipped by their lengths: quantisation tables, Exif
// thumbnails and camera data may hold the bytes FF D9. In coded data an FF is followed by 00
// (stuffing), a restart marker, the end marker, or a segment between scans.
size_t HttpJpegParser::FindImageEnd(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    while (reader.Remaining() > 0) {
        switch (scan) {
        case Scan::NotJpeg: return kNoEnd;
        case Scan::Entropy: {
            const auto rest = reader.Rest();
            const auto prefix = std::find(rest.begin(), rest.end(), kMarkerPrefix);
            if (prefix == rest.end()) return kNoEnd;
            reader.Skip(size_t(prefix - rest.begin()) + 1);
            scan = Scan::EntropyMarker;
            break;
        }
        case Scan::Segment: {
            const size_t skip = std::min(segmentLeft, reader.Remaining());
            reader.Skip(skip);
            segmentLeft -= skip;
            if (segmentLeft == 0) scan = segmentIsScan ? Scan::Entropy : Scan::Marker;
            break;
        }
        default: {
            uint8_t byte = 0;
            reader.ReadU8(byte);
            if (Step(byte)) return reader.Offset();
        }
        }
    }
    return kNoEnd;
}

bool HttpJpegParser::Step(uint8_t byte) {
    switch (scan) {
    case Scan::Start: scan = byte == kMarkerPrefix ? Scan::StartCode : Scan::NotJpeg; break;
    case Scan::StartCode: scan = byte == kStartOfImage ? Scan::Marker : Scan::NotJpeg; break;
    case Scan::Marker:
        // Not where a segment should start: the headers cannot be trusted, so only the end
        // marker itself is looked for from here on.
        scan = byte == kMarkerPrefix ? Scan::MarkerCode : Scan::Entropy;
        break;
    case Scan::MarkerCode:
        if (byte == kEndOfImage) return true;
        if (byte == kMarkerPrefix) break;  // fill bytes
        if (byte == kStuffedZero) {
            scan = Scan::Entropy;
            break;
        }
        MarkerStarts(byte, Scan::Marker);
        break;
    case Scan::EntropyMarker:
        if (byte == kEndOfImage) return true;
        if (byte == kMarkerPrefix) break;
        if (byte == kStuffedZero) {
            scan = Scan::Entropy;
            break;
        }
        MarkerStarts(byte, Scan::Entropy);
        break;
    case Scan::LengthHigh:
        lengthHigh = byte;
        scan = Scan::LengthLow;
        break;
    case Scan::LengthLow: {
        const size_t length = size_t(lengthHigh) << 8 | byte;
        // The length counts its own two bytes; less is a broken header.
        if (length < 2) {
            scan = Scan::Entropy;
            break;
        }
        segmentLeft = length - 2;
        scan = segmentLeft > 0 ? Scan::Segment : (segmentIsScan ? Scan::Entropy : Scan::Marker);
        break;
    }
    default: break;
    }
    return false;
}

void HttpJpegParser::MarkerStarts(uint8_t code, Scan standaloneNext) {
    if (IsStandalone(code)) {
        scan = standaloneNext;
        return;
    }
    segmentIsScan = code == kStartOfScan;
    scan = Scan::LengthHigh;
}
