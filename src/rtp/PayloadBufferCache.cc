#include "rtp/PayloadBufferCache.h"

#include <cstdlib>

// Under AddressSanitizer (g++ says so with a macro, clang with a feature) buffers go back to
// malloc at once, so that a frame's buffer used after it was freed is caught.
#if defined(__SANITIZE_ADDRESS__)
#define VIDSONDE_PAYLOAD_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIDSONDE_PAYLOAD_CACHE 0
#endif
#endif
#ifndef VIDSONDE_PAYLOAD_CACHE
#define VIDSONDE_PAYLOAD_CACHE 1
#endif

PayloadBufferCache::~PayloadBufferCache() {
    for (size_t i = 0; i < count; ++i) std::free(entries[i].buffer);
}

uint8_t* PayloadBufferCache::Take(size_t wanted, size_t& capacity) {
    size_t best = count;
    for (size_t i = 0; i < count; ++i) {
        const size_t size = entries[i].capacity;
        // Twice at most: a key frame's buffer is not spent on a small frame.
        if (size >= wanted && size / 2 <= wanted && (best == count || size < entries[best].capacity)) best = i;
    }
    if (best == count) return nullptr;
    uint8_t* taken = entries[best].buffer;
    capacity = entries[best].capacity;
    Drop(best);
    return taken;
}

bool PayloadBufferCache::Give(uint8_t* buffer, size_t capacity) {
    if (buffer == nullptr || capacity > kMaxBufferBytes) return false;
    // Full: the oldest go first, so the cache follows what the thread's streams send now.
    while (count > 0 && (count == kBuffers || bytes + capacity > kMaxKeptBytes)) {
        std::free(entries[0].buffer);
        Drop(0);
    }
    entries[count++] = Entry{buffer, capacity};
    bytes += capacity;
    return true;
}

void PayloadBufferCache::Drop(size_t index) {
    bytes -= entries[index].capacity;
    for (size_t i = index + 1; i < count; ++i) entries[i - 1] = entries[i];
    --count;
}

namespace {
// Set when the thread's cache is destroyed: frames freed later on that thread (by other
// thread-local or static objects) go straight back to malloc.
thread_local bool threadCacheGone = false;

struct ThreadCache {
    PayloadBufferCache cache;
    ~ThreadCache() { threadCacheGone = true; }
};
}  // namespace

PayloadBufferCache* PayloadBufferCache::ForThread() {
    if (!VIDSONDE_PAYLOAD_CACHE || threadCacheGone) return nullptr;
    thread_local ThreadCache thread;
    return &thread.cache;
}
