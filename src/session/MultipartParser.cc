#include "session/MultipartParser.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "app/TimeHelpers.h"
#include "rtp/FrameSink.h"
#include "rtp/MediaFrame.h"
#include "session/MultipartSession.h"

static_assert(MultipartParser::kMaxPartBytes <= MediaFrame::kMaxPayloadBytes,
              "an accepted part must fit in its frame");

namespace {

constexpr std::string_view kLengthToken = "Content-Length: ";

struct HeaderEnd {
    size_t lengthEnd;     // end of the Content-Length line's value
    size_t contentStart;  // first byte of the part's content
};

// After the Content-Length line, whole lines are skipped up to an empty one (CR LF, or a lone
// LF); the content starts after it. Nothing while the header block is still incomplete.
std::optional<HeaderEnd> FindHeaderEnd(std::string_view header, size_t token) {
    const size_t lineEnd = header.find('\n', token);
    if (lineEnd == std::string_view::npos) return std::nullopt;
    size_t pos = lineEnd + 1;
    while (pos < header.size()) {
        if (header[pos] == '\n') return HeaderEnd{lineEnd, pos + 1};
        const size_t next = header.find('\n', pos);
        if (next == std::string_view::npos) return std::nullopt;
        if (header[pos] == '\r') return HeaderEnd{lineEnd, next + 1};
        pos = next + 1;
    }
    return std::nullopt;
}

// Decimal digits after optional blanks, then only blanks or CR; nothing for anything else, a
// sign included, or a value above the cap.
std::optional<size_t> ReadLength(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const size_t digits = pos;
    size_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        value = value * 10 + size_t(text[pos] - '0');
        if (value > MultipartParser::kMaxPartBytes) return std::nullopt;
    }
    if (pos == digits) return std::nullopt;
    for (; pos < text.size(); ++pos)
        if (text[pos] != ' ' && text[pos] != '\r' && text[pos] != '\t') return std::nullopt;
    return value;
}

}  // namespace

MultipartParser::MultipartParser() { statistics.start = MonotonicNow(); }

MultipartParser::~MultipartParser() {
    if (session != nullptr) Detach(session);
}

void MultipartParser::Attach(Session* target) {
    auto* multipart = dynamic_cast<MultipartSession*>(target);
    if (multipart == nullptr) return;
    if (session != nullptr && session != multipart) Detach(session);
    multipart->parser = this;
    session = multipart;
}

void MultipartParser::Detach(Session* target) {
    if (target == nullptr || target != session) return;
    if (session->parser == this) session->parser = nullptr;
    session = nullptr;
}

size_t MultipartParser::Feed(std::span<const uint8_t> data) {
    const size_t length = data.size();
    // Every pass consumes at least one byte.
    while (!data.empty()) {
        if (inPart) {
            const size_t take = std::min(data.size(), expected - received);
            frame->Append(data.data(), take);
            received += take;
            data = data.subspan(take);
            if (received == expected) FinishPart();
        } else {
            data = data.subspan(ScanHeader(data));
        }
    }
    return length;
}

size_t MultipartParser::ScanHeader(std::span<const uint8_t> data) {
    const size_t before = header.size();
    const size_t take = std::min(data.size(), kMaxHeaderBytes - before);
    header.append(reinterpret_cast<const char*>(data.data()), take);

    const size_t token = header.find(kLengthToken);
    if (token == std::string::npos) {
        // Only a tail that may be the start of a token cut by the end of the data is kept.
        const size_t keep = kLengthToken.size() - 1;
        if (header.size() > keep) header.erase(0, header.size() - keep);
        return take;
    }
    const auto end = FindHeaderEnd(header, token);
    if (!end) {
        if (header.size() >= kMaxHeaderBytes) {
            ++counters.headerOverflows;
            header.clear();
        } else {
            header.erase(0, token);
        }
        return take;
    }
    const size_t lengthStart = token + kLengthToken.size();
    const size_t used = end->contentStart - before;
    StartPart(std::string_view(header).substr(lengthStart, end->lengthEnd - lengthStart));
    header.clear();
    return used;
}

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
    inPart = true;
}

void MultipartParser::FinishPart() {
    inPart = false;
    ++counters.parts;
    ++statistics.frames;
    if (sink != nullptr)
        sink->SubmitFrame(std::move(frame));
    else
        frame.reset();
}
