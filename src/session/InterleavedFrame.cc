/*
 * Parses on a copy of the reader and assigns it back only once the whole packet is taken, so every
 * early return leaves the caller's position untouched.
 */
#include "session/InterleavedFrame.h"

#include "rtp/ByteReader.h"

std::optional<InterleavedFrame> InterleavedFrame::Read(ByteReader& reader) {
    ByteReader cursor = reader;
    uint8_t magic = 0;
    uint16_t length = 0;
    InterleavedFrame frame;
    if (!cursor.ReadU8(magic) || magic != '$') return std::nullopt;
    if (!cursor.ReadU8(frame.channel) || !cursor.ReadU16(length)) return std::nullopt;
    if (!cursor.Take(length, frame.packet)) return std::nullopt;
    reader = cursor;
    return frame;
}
