/*
 * Runs the bytes through a state machine: the header one byte at a time, the packet in bulk. The
 * state, channel, length and held count outlive a Feed call, so the next call resumes mid-frame. A
 * packet lying whole in one input is passed on as a view of it; a split one is gathered in the
 * buffer first.
 */
#include "session/InterleavedReader.h"

#include <algorithm>
#include <cstring>

// Drops a frame under way; both counters and the buffer's memory stay.
void InterleavedReader::Reset() {
    state = State::Dollar;
    held = 0;
}

// Within the header only the header's rest is counted, as the length is not complete yet. In a
// packet of 500 bytes with 200 held, the answer is 300.
size_t InterleavedReader::BytesToBoundary() const {
    switch (state) {
    case State::Dollar: return 0;
    case State::Channel: return 3;
    case State::LengthHigh: return 2;
    case State::LengthLow: return 1;
    case State::Packet: return size_t(length) - held;
    }
    return 0;
}

void InterleavedReader::Feed(std::span<const uint8_t> bytes, Sink& sink) {
    size_t at = 0;
    while (at < bytes.size()) {
        switch (state) {
        case State::Dollar: {
            // Anything before the next "$" is no frame.
            const auto* found = static_cast<const uint8_t*>(std::memchr(bytes.data() + at, '$', bytes.size() - at));
            const size_t dollar = found == nullptr ? bytes.size() : size_t(found - bytes.data());
            skipped += dollar - at;
            at = dollar;
            if (at < bytes.size()) {
                ++at;
                state = State::Channel;
            }
            break;
        }
        case State::Channel:
            channel = bytes[at++];
            state = State::LengthHigh;
            break;
        case State::LengthHigh:
            length = uint16_t(bytes[at++] << 8);
            state = State::LengthLow;
            break;
        case State::LengthLow:
            length = uint16_t(length | bytes[at++]);
            held = 0;
            state = State::Packet;
            // An empty packet is handed on here: the loop stops when the input runs out, so the
            // Packet state might not run until more bytes arrive.
            if (length == 0) {
                ++frames;
                sink.OnInterleavedFrame(channel, {});
                state = State::Dollar;
            }
            break;
        case State::Packet: {
            const size_t wanted = size_t(length) - held;
            const size_t available = bytes.size() - at;
            if (held == 0 && available >= wanted) {
                // The whole packet is here: handed on where it lies, without a copy.
                ++frames;
                sink.OnInterleavedFrame(channel, bytes.subspan(at, wanted));
                at += wanted;
                state = State::Dollar;
                break;
            }
            const size_t take = std::min(wanted, available);
            // The buffer only grows and may be larger than this packet, so the sink gets held
            // bytes, not the buffer's size.
            if (buffer.size() < length) buffer.resize(length);
            std::memcpy(buffer.data() + held, bytes.data() + at, take);
            held += take;
            at += take;
            if (held == length) {
                ++frames;
                sink.OnInterleavedFrame(channel, {buffer.data(), held});
                held = 0;
                state = State::Dollar;
            }
            break;
        }
        }
    }
}
