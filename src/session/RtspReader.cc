#include "session/RtspReader.h"

#include <algorithm>
#include <cstring>

namespace {

bool IsTokenChar(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '/' || c == '.';
}

// RTP and RTCP both begin with version 2 in the top two bits.
bool BeginsRtpOrRtcp(uint8_t first) { return (first & 0xC0) == 0x80; }

}  // namespace

void RtspReader::Reset() {
    state = State::Idle;
    held = 0;
    line.clear();
    message = RtspMessage{};
    startLineRead = false;
    stopped = false;
}

void RtspReader::Feed(std::span<const uint8_t> bytes, Sink& sink) {
    stopped = false;
    size_t at = 0;
    while (at < bytes.size()) {
        at = Step(bytes, at, sink);
        if (stopped) return;
    }
}

void RtspReader::StartMessageLine(uint8_t first) {
    line.assign(1, char(first));
    message = RtspMessage{};
    startLineRead = false;
    state = State::Token;
}

bool RtspReader::TakeLine(std::string_view text) {
    if (!startLineRead) {
        if (!ParseStatusLine(text, message) && !ParseRequestLine(text, message)) return false;
        startLineRead = true;
        return true;
    }
    if (text.empty()) {
        const auto announced = ParseDecimal(message.Header("Content-Length"), 9);
        if (!message.headers.contains("Content-Length")) {
            bodyLength = 0;
        } else if (!announced) {
            return false;
        } else {
            bodyLength = std::min<size_t>(*announced, kMaxMessageBodyBytes);
            // Beyond the cap the rest is not taken on trust: it is scanned like any other bytes.
            message.bodyCut = *announced > kMaxMessageBodyBytes;
        }
        state = State::Body;
        return true;
    }
    // Past the count cap a header is not filed; the message is still read to its end.
    (void)FileHeaderLine(message.headers, text);
    constexpr std::string_view kChallenge = "WWW-Authenticate:";
    if (text.size() > kChallenge.size() && EqualsIgnoringCase(text.substr(0, kChallenge.size()), kChallenge) &&
        message.challenges.size() < kMaxChallenges) {
        std::string_view value = text.substr(kChallenge.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        message.challenges.emplace_back(value);
    }
    return true;
}

bool RtspReader::Deliver(Sink& sink) {
    ++counters.messages;
    state = State::Idle;
    line.clear();
    if (!sink.OnMessage(message)) stopped = true;
    return !stopped;
}

size_t RtspReader::Step(std::span<const uint8_t> bytes, size_t at, Sink& sink) {
    switch (state) {
    case State::Idle: {
        // The common case first: the next frame starts right here.
        const uint8_t c = bytes[at];
        if (c == '$') {
            state = State::Channel;
            return at + 1;
        }
        if (c >= 'A' && c <= 'Z') {
            StartMessageLine(c);
            return at + 1;
        }
        // Anything else begins nothing; skip to the next byte that could begin something.
        size_t end = at + 1;
        while (end < bytes.size() && bytes[end] != '$' && !(bytes[end] >= 'A' && bytes[end] <= 'Z')) ++end;
        counters.strayBytes += end - at;
        return end;
    }
    case State::Token: {
        const uint8_t c = bytes[at];
        if (c == ' ') {
            const bool answer = line.starts_with("RTSP/");
            const bool request = std::all_of(line.begin(), line.end(),
                                             [](char t) { return (t >= 'A' && t <= 'Z') || t == '_' || t == '-'; });
            if (answer || request) {
                line.push_back(' ');
                state = State::Line;
                return at + 1;
            }
        } else if (IsTokenChar(c) && line.size() < kMaxStartTokenLength) {
            line.push_back(char(c));
            return at + 1;
        }
        // Not the start of a message: what was taken is stray, and this byte is looked at again.
        counters.strayBytes += line.size();
        line.clear();
        state = State::Idle;
        return at;
    }
    case State::Line: {
        // Byte by byte in effect, so that any cut of the stream reads the same: a line ends at
        // LF; a start line must be printable text without "$" (anything else means this was no
        // message, and that byte is looked at again: it may begin a frame); no line may pass
        // the cap (no camera writes one: the rest of it is skipped).
        const auto printable = [](uint8_t c) { return c == '\r' || (c >= 0x20 && c < 0x7F && c != '$'); };
        const size_t limit = std::min(bytes.size(), at + (kMaxHeaderLineLength - line.size()) + 1);
        size_t end = at;
        while (end < limit && bytes[end] != '\n' && (startLineRead || printable(bytes[end]))) ++end;
        if (line.size() + (end - at) > kMaxHeaderLineLength) {
            LoseSync();
            line.clear();
            state = State::SkipLine;
            return end;
        }
        if (end < bytes.size() && bytes[end] != '\n') {
            counters.strayBytes += line.size() + (end - at);
            line.clear();
            state = State::Idle;
            return end;
        }
        line.append(reinterpret_cast<const char*>(bytes.data() + at), end - at);
        if (end == bytes.size()) return end;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string text = std::move(line);
        line.clear();
        if (!TakeLine(text)) {
            LoseSync();
            return end + 1;
        }
        if (state == State::Body && bodyLength == 0) Deliver(sink);
        return end + 1;
    }
    case State::SkipLine: {
        const auto* found = static_cast<const uint8_t*>(std::memchr(bytes.data() + at, '\n', bytes.size() - at));
        if (found == nullptr) return bytes.size();
        state = State::Idle;
        return size_t(found - bytes.data()) + 1;
    }
    case State::Body: {
        const size_t take = std::min(bodyLength - message.body.size(), bytes.size() - at);
        message.body.append(reinterpret_cast<const char*>(bytes.data() + at), take);
        if (message.body.size() == bodyLength) Deliver(sink);
        return at + take;
    }
    case State::Channel:
        channel = bytes[at];
        state = State::LengthHigh;
        return at + 1;
    case State::LengthHigh:
        lengthHigh = bytes[at];
        state = State::LengthLow;
        return at + 1;
    case State::LengthLow:
        length = uint16_t(lengthHigh << 8 | bytes[at]);
        held = 0;
        if (length == 0) {
            ++counters.frames;
            state = State::Idle;
            if (!sink.OnFrame(channel, {})) stopped = true;
            return at + 1;
        }
        state = State::FirstByte;
        return at + 1;
    case State::FirstByte: {
        if (BeginsRtpOrRtcp(bytes[at])) {
            state = State::Packet;
            return at;
        }
        // The "$" began no frame: its three header bytes are looked at again, then this one.
        LoseSync();
        const uint8_t header[3] = {channel, lengthHigh, uint8_t(length)};
        Feed(header, sink);
        return at;
    }
    case State::Packet: {
        const size_t wanted = size_t(length) - held;
        const size_t available = bytes.size() - at;
        if (held == 0 && available >= wanted) {
            // The whole packet is here: handed on where it lies, without a copy.
            ++counters.frames;
            state = State::Idle;
            if (!sink.OnFrame(channel, bytes.subspan(at, wanted))) stopped = true;
            return at + wanted;
        }
        const size_t take = std::min(wanted, available);
        if (buffer.size() < length) buffer.resize(length);
        std::memcpy(buffer.data() + held, bytes.data() + at, take);
        held += take;
        if (held == length) {
            ++counters.frames;
            held = 0;
            state = State::Idle;
            if (!sink.OnFrame(channel, {buffer.data(), length})) stopped = true;
        }
        return at + take;
    }
    }
    return bytes.size();
}
