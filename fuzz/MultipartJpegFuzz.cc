// An MJPEG answer: the boundary read from its Content-Type line, then its body cut into frames
// by the JPEG multipart parser, fed whole and in pieces. Both must give the same frames and
// counters, since a part may arrive split at any byte.
//
// Input: u8 length and the Content-Type header line, the cuts (see FuzzInput::Cuts), the body.
// A line that names no multipart boundary is taken as the boundary itself.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FrameRecorder.h"
#include "FuzzInput.h"
#include "MemoryStream.h"
#include "session/HttpJpegParser.h"
#include "session/MultipartSession.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool SameCounters(const MultipartParser::Counters& a, const MultipartParser::Counters& b) {
    return a.parts == b.parts && a.refusedLengths == b.refusedLengths && a.headerOverflows == b.headerOverflows &&
           a.oversizedParts == b.oversizedParts && a.unframedParts == b.unframedParts && a.cutParts == b.cutParts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const std::string headerLine(FuzzInput::Text(input.Bytes(input.U8())));
    const auto cuts = input.Cuts();
    const auto rest = input.Rest();
    const std::vector<uint8_t> body(rest.begin(), rest.end());

    const auto boundary = MultipartSession::BoundaryOf(headerLine);
    MemoryStream out;
    FrameRecorder wholeFrames(out.Stream(), true);
    FrameRecorder splitFrames(out.Stream(), true);
    HttpJpegParser whole;
    HttpJpegParser split;
    whole.sink = &wholeFrames;
    split.sink = &splitFrames;
    for (HttpJpegParser* parser : {&whole, &split}) {
        parser->NewAnswer();
        parser->SetBoundary(boundary ? *boundary : headerLine);
    }

    Check(whole.Feed(body) == body.size());
    for (const auto piece : FuzzInput::Split(body, cuts)) {
        // Each piece in a buffer of its own, as libcurl's write handler gets it.
        const std::vector<uint8_t> copy(piece.begin(), piece.end());
        Check(split.Feed(copy) == copy.size());
    }
    Check(wholeFrames.frames == splitFrames.frames);
    Check(SameCounters(whole.Stats(), split.Stats()));
    for (const auto& frame : wholeFrames.frames) Check(frame.size() <= MultipartParser::kMaxPartBytes);

    // A new answer drops the part under way and starts from a clean state.
    whole.NewAnswer();
    Check(!whole.HasBoundary());
    return 0;
}
