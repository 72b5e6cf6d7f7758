/*
 * Manages a frame's payload buffer from construction to destruction. The buffer comes from the
 * current thread's cache or from malloc, grows through Reserve as AppendBytes adds data, and is
 * offered to the cache when the frame dies. Copies get a buffer of their own, so they can outlive
 * the original.
 */
#include "rtp/MediaFrame.h"

#include <algorithm>
#include <cstring>

#include "common/TimeHelpers.h"
#include "rtp/PayloadBufferCache.h"

MediaFrame::MediaFrame(size_t capacity, const timespec* captureTime) {
    if (capacity > 0) {
        size_t kept = 0;
        PayloadBufferCache* cache = PayloadBufferCache::ForThread();
        if (uint8_t* buffer = cache != nullptr ? cache->Take(capacity, kept) : nullptr) {
            data.reset(buffer);
            // May exceed the request: 3000 bytes wanted yields a kept buffer of at least 4096.
            this->capacity = kept;
        } else {
            data.reset(static_cast<uint8_t*>(std::malloc(capacity)));
            // Without the initial buffer the frame starts empty; the first Append allocates.
            this->capacity = data ? capacity : 0;
        }
    }
    if (captureTime) this->captureTime = *captureTime;
    receiveTime = MonotonicNow();
}

// The cache used is that of the destroying thread. Once Give accepts the buffer, ownership must be
// released or it would be freed twice; otherwise unique_ptr frees it.
MediaFrame::~MediaFrame() {
    PayloadBufferCache* cache = data ? PayloadBufferCache::ForThread() : nullptr;
    if (cache != nullptr && cache->Give(data.get(), capacity)) (void)data.release();
}

// A piece that does not fit is dropped whole, never cut.
int MediaFrame::Append(const uint8_t* bytes, size_t length) {
    return AppendBytes(bytes, length) ? AppendAccepted : AppendIgnored;
}

std::unique_ptr<MediaFrame> MediaFrame::Clone() const {
    auto copy = std::make_unique<MediaFrame>(0);
    CopyInto(*copy);
    return copy;
}

void MediaFrame::CopyInto(MediaFrame& copy) const {
    copy.captureTime = captureTime;
    copy.receiveTime = receiveTime;
    copy.playoutTime = playoutTime;
    copy.kind = kind;
    copy.keyFrame = keyFrame;
    copy.rtpTimestamp = rtpTimestamp;
    copy.clockRate = clockRate;
    copy.timing = timing;
    copy.data.reset();
    copy.capacity = copy.size = 0;
    if (size > 0) {
        // Sized to the used bytes, without spare capacity; if allocation fails, the copy keeps its
        // stamps but has no payload.
        copy.data.reset(static_cast<uint8_t*>(std::malloc(size)));
        if (copy.data) {
            std::memcpy(copy.data.get(), data.get(), size);
            copy.capacity = copy.size = size;
        }
    }
}

bool MediaFrame::Reserve(size_t length) {
    if (length > kMaxPayloadBytes - size) return false;  // also keeps the sums below from overflowing
    size_t needed = size + length;
    if (needed <= capacity) return true;
    if (!data) {
        size_t first = std::min(2 * length, kMaxPayloadBytes);
        data.reset(static_cast<uint8_t*>(std::malloc(first)));
        if (!data) return false;
        capacity = first;
        return true;
    }
    // Doubling from the appended length rather than the old capacity keeps a 65535-byte
    // buffer that overflows by one packet from jumping to twice its size.
    size_t grown = length * 2;
    while (grown < needed) grown *= 2;
    // With 65000 bytes used of 65535, appending 1400 doubles 2800 up to 89600. The clamp still
    // leaves room, as needed is within the cap.
    grown = std::min(grown, kMaxPayloadBytes);
    auto* moved = static_cast<uint8_t*>(std::realloc(data.get(), grown));
    // A failed realloc leaves the old block intact and still owned by data.
    if (!moved) return false;
    (void)data.release();
    // The old pointer was released first because realloc has already disposed of that block.
    data.reset(moved);
    capacity = grown;
    return true;
}

bool MediaFrame::AppendBytes(const uint8_t* bytes, size_t length) {
    if (length == 0) return true;
    if (!Reserve(length)) return false;
    std::memcpy(data.get() + size, bytes, length);
    size += length;
    return true;
}
