#include "session/MultipartParser.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/TextHelpers.h"
#include "common/TimeHelpers.h"
#include "rtp/ByteReader.h"
#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "session/MultipartSession.h"

static_assert(MultipartParser::kMaxPartBytes <= MediaFrame::kMaxPayloadBytes, "an accepted part must fit in its frame");

namespace {

constexpr std::string_view kLengthName = "content-length";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A header name is a token: visible characters, no blanks.
bool IsFieldName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
}

std::string_view AsText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What may follow the boundary text on a delimiter line: the end of the line, transport
// padding, or the "--" of the last one. Anything else means the text only began alike.
bool EndsBoundary(uint8_t c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == '-'; }

// Decimal digits after optional blanks, then only blanks or CR; nothing for anything else, a
// sign included, or a value above the cap.
std::optional<size_t> ReadLength(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    const size_t digits = pos;
    size_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        value = value * 10 + size_t(text[pos] - '0');
        if (value > MultipartParser::kMaxPartBytes) return std::nullopt;
    }
    if (pos == digits) return std::nullopt;
    for (; pos < text.size(); ++pos)
        if (!IsBlank(text[pos]) && text[pos] != '\r') return std::nullopt;
    return value;
}

// Reads the bytes of two spans as one, without copying either.
class JoinedBytes {
public:
    JoinedBytes(std::span<const uint8_t> first, std::span<const uint8_t> second) : first(first), second(second) {}
    bool At(size_t position, uint8_t& value) const {
        if (position < first.Remaining()) return first.PeekAt(position, value);
        return second.PeekAt(position - first.Remaining(), value);
    }

private:
    ByteReader first;
    ByteReader second;
};

}  // namespace

MultipartParser::MultipartParser() { statistics.start = MonotonicNow(); }

MultipartParser::~MultipartParser() {
    if (session != nullptr) Detach(session);
}

void MultipartParser::Attach(ParserHost* target) {
    auto* multipart = dynamic_cast<MultipartSession*>(target);
    if (multipart == nullptr) return;
    if (session != nullptr && session != multipart) Detach(session);
    multipart->parser = this;
    session = multipart;
}

void MultipartParser::Detach(ParserHost* target) {
    if (target == nullptr || target != session) return;
    if (session->parser == this) session->parser = nullptr;
    session = nullptr;
}

void MultipartParser::NewAnswer() {
    if (frame) {
        ++counters.cutParts;
        frame.reset();
    }
    mode = Mode::Header;
    line.clear();
    skipLine = false;
    delimiterRest = false;
    ResetHeaderBlock();
    held.clear();
    boundaryCore.clear();
    maxDashes = 0;
}

void MultipartParser::SetBoundary(std::string_view boundary) {
    boundaryCore.clear();
    maxDashes = 0;
    if (boundary.size() > kMaxBoundaryBytes) return;
    const size_t dashes = std::min(boundary.find_first_not_of('-'), boundary.size());
    const std::string_view core = boundary.substr(dashes);
    // A boundary is matched within one line.
    if (core.empty() || core.find_first_of("\r\n") != std::string_view::npos) return;
    boundaryCore = core;
    // "--" in front of the boundary as given, or in front of it without its own dashes: some
    // cameras announce "--b" and write "--b", others write "----b".
    maxDashes = dashes + 2;
}

size_t MultipartParser::FindImageEnd(std::span<const uint8_t>) { return kNoEnd; }

size_t MultipartParser::Feed(std::span<const uint8_t> data) {
    const size_t length = data.size();
    // Every pass consumes at least one byte or leaves the mode it started in.
    while (!data.empty()) {
        switch (mode) {
        case Mode::Sized: {
            const size_t take = std::min(data.size(), expected - received);
            frame->Append(data.data(), take);
            received += take;
            data = data.subspan(take);
            if (received == expected) {
                FinishPart();
                mode = Mode::Header;
            }
            break;
        }
        case Mode::Unsized:
        case Mode::ToDelimiter: data = data.subspan(ScanToDelimiter(data)); break;
        case Mode::Header: data = data.subspan(ScanHeader(data)); break;
        }
    }
    return length;
}

// ---- Part headers -------------------------------------------------------------------------

size_t MultipartParser::ScanHeader(std::span<const uint8_t> data) {
    const auto lineEnd = std::find(data.begin(), data.end(), uint8_t('\n'));
    const bool complete = lineEnd != data.end();
    const size_t used = complete ? size_t(lineEnd - data.begin()) + 1 : data.size();
    if (skipLine) {
        skipLine = !complete;
        return used;
    }
    if (blockBytes + used > kMaxHeaderBytes) {
        // Only a block that had begun was a header; an overlong line of other bytes is not.
        if (sawDelimiter || sawField || hasLength) ++counters.headerOverflows;
        ResetHeaderBlock();
        line.clear();
        delimiterRest = false;
        skipLine = !complete;
        return used;
    }
    blockBytes += used;
    line.append(AsText(data.first(complete ? used - 1 : used)));
    if (!complete) return used;

    std::string_view text = line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    HeaderLine(text);
    line.clear();
    // Lines outside a block (junk before the first part, a refused part's content) do not
    // add up towards the cap.
    if (!sawDelimiter && !sawField && !hasLength) blockBytes = 0;
    return used;
}

void MultipartParser::HeaderLine(std::string_view text) {
    if (delimiterRest) {
        delimiterRest = false;
        // After the last delimiter only an epilogue follows.
        if (text.starts_with("--")) sawDelimiter = false;
        return;
    }
    if (text.empty()) {
        EndOfHeaderBlock();
        return;
    }
    bool close = false;
    if (IsDelimiterLine(text, close)) {
        ResetHeaderBlock();
        sawDelimiter = !close;
        return;
    }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || !IsFieldName(text.substr(0, colon))) return;
    sawField = true;
    // Header names are compared without regard to case (FFmpeg writes "Content-length").
    if (EqualsIgnoringCase(text.substr(0, colon), kLengthName)) {
        hasLength = true;
        lengthText = text.substr(colon + 1);
    }
}

void MultipartParser::EndOfHeaderBlock() {
    if (hasLength) {
        // The length wins over the boundary when both are there.
        StartPart(lengthText);
    } else if (sawDelimiter) {
        StartUnsizedPart();
    } else if (sawField) {
        // Neither a length nor a boundary to cut the part with.
        ++counters.unframedParts;
    }
    ResetHeaderBlock();
}

bool MultipartParser::IsDelimiterLine(std::string_view text, bool& close) const {
    if (boundaryCore.empty()) return false;
    const size_t dashes = std::min(text.find_first_not_of('-'), text.size());
    if (dashes < 2 || dashes > maxDashes) return false;
    const std::string_view rest = text.substr(dashes);
    if (!rest.starts_with(boundaryCore)) return false;
    const std::string_view after = rest.substr(boundaryCore.size());
    if (!after.empty() && !EndsBoundary(uint8_t(after.front()))) return false;
    close = after.starts_with("--");
    return true;
}

void MultipartParser::ResetHeaderBlock() {
    blockBytes = 0;
    sawDelimiter = false;
    sawField = false;
    hasLength = false;
    lengthText.clear();
}

// ---- Content cut by the boundary ----------------------------------------------------------

size_t MultipartParser::ScanToDelimiter(std::span<const uint8_t> data) {
    // A candidate held back from the last piece is settled first.
    while (!held.empty()) {
        const std::span<const uint8_t> heldBytes(reinterpret_cast<const uint8_t*>(held.data()), held.size());
        size_t length = 0;
        switch (MatchDelimiter(heldBytes, data, length)) {
        case Match::NeedMore: held.append(AsText(data)); return data.size();
        case Match::Yes: {
            // Undecided with the held bytes alone, so the match reaches into the new data.
            const size_t fromData = length > held.size() ? length - held.size() : 0;
            held.clear();
            DelimiterFound();
            return fromData;
        }
        case Match::No: {
            // Its first byte is content; a later line end in it may start another candidate.
            const size_t next = std::min(held.find_first_of("\r\n", 1), held.size());
            Content(heldBytes.first(next));
            held.erase(0, next);
            break;
        }
        }
    }

    ByteReader reader(data);
    const auto lineEnd = std::find(data.begin(), data.end(), uint8_t('\n'));
    if (lineEnd == data.end()) {
        // A CR at the very end may be the first byte of a delimiter.
        uint8_t last = 0;
        const bool cr = reader.PeekAt(data.size() - 1, last) && last == '\r';
        Content(data.first(data.size() - (cr ? 1 : 0)));
        if (cr) held = "\r";
        return data.size();
    }
    const size_t lf = size_t(lineEnd - data.begin());
    uint8_t before = 0;
    const size_t start = (lf > 0 && reader.PeekAt(lf - 1, before) && before == '\r') ? lf - 1 : lf;
    Content(data.first(start));
    size_t length = 0;
    switch (MatchDelimiter({}, data.subspan(start), length)) {
    case Match::Yes: DelimiterFound(); return start + length;
    case Match::NeedMore: held.assign(AsText(data.subspan(start))); return data.size();
    case Match::No: break;
    }
    Content(data.subspan(start, lf + 1 - start));
    return lf + 1;
}

// A delimiter: CR LF (or a bare LF), two or more dashes, the boundary, and then an end of line,
// blank or dash.
MultipartParser::Match MultipartParser::MatchDelimiter(std::span<const uint8_t> first, std::span<const uint8_t> more,
                                                       size_t& length) const {
    if (boundaryCore.empty()) return Match::No;
    const JoinedBytes bytes(first, more);
    size_t pos = 0;
    uint8_t c = 0;
    if (!bytes.At(pos, c)) return Match::NeedMore;
    if (c == '\r') {
        if (!bytes.At(++pos, c)) return Match::NeedMore;
    }
    if (c != '\n') return Match::No;
    ++pos;
    size_t dashes = 0;
    for (;; ++pos, ++dashes) {
        if (!bytes.At(pos, c)) return Match::NeedMore;
        if (c != '-') break;
        if (dashes == maxDashes) return Match::No;
    }
    if (dashes < 2) return Match::No;
    for (const char expectedChar : boundaryCore) {
        if (!bytes.At(pos, c)) return Match::NeedMore;
        if (c != uint8_t(expectedChar)) return Match::No;
        ++pos;
    }
    if (!bytes.At(pos, c)) return Match::NeedMore;
    if (!EndsBoundary(c)) return Match::No;
    length = pos;
    return Match::Yes;
}

void MultipartParser::Content(std::span<const uint8_t> bytes) {
    if (mode != Mode::Unsized || bytes.empty()) return;
    const size_t end = FindImageEnd(bytes);
    const auto image = end == kNoEnd ? bytes : bytes.first(std::min(end, bytes.size()));
    if (image.size() > kMaxPartBytes - frame->Size()) {
        ++counters.oversizedParts;
        DropPart();
        return;
    }
    frame->Append(image);
    if (end != kNoEnd) {
        // Handed on at its end marker; what follows up to the delimiter is dropped.
        FinishPart();
        mode = Mode::ToDelimiter;
    }
}

void MultipartParser::DelimiterFound() {
    if (mode == Mode::Unsized) {
        if (frame->Size() > 0)
            FinishPart();
        else
            frame.reset();  // an empty part yields no frame
    }
    mode = Mode::Header;
    ResetHeaderBlock();
    sawDelimiter = true;
    delimiterRest = true;
}

// ---- Parts ---------------------------------------------------------------------------------

void MultipartParser::StartPart(std::string_view lengthText) {
    const auto length = ReadLength(lengthText);
    if (!length) {
        ++counters.refusedLengths;
        return;
    }
    // An empty part yields no frame.
    if (*length == 0) return;
    frame = NewFrame(*length);
    expected = *length;
    received = 0;
    mode = Mode::Sized;
}

void MultipartParser::StartUnsizedPart() {
    // Images of one stream are alike in size: the last one is a good first guess.
    const size_t guess = std::min(lastImageBytes + lastImageBytes / 4, kMaxPartBytes);
    frame = NewFrame(guess);
    BeginImage();
    held.clear();
    mode = Mode::Unsized;
}

void MultipartParser::FinishPart() {
    ++counters.parts;
    ++statistics.frames;
    // Every image stands alone; the bytes are the images', as no packets carry them.
    ++statistics.keyFrames;
    statistics.bytes += frame->Size();
    if (mode == Mode::Unsized) lastImageBytes = frame->Size();
    if (sink != nullptr)
        sink->SubmitFrame(std::move(frame));
    else
        frame.reset();
}

void MultipartParser::DropPart() {
    frame.reset();
    mode = Mode::ToDelimiter;
}
