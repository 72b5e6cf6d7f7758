#include "rtp/PayloadBufferCache.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "common/Sanitizers.h"

PayloadBufferCache::~PayloadBufferCache() {
    for (SizeClass& sizeClass : classes)
        for (const Entry& entry : sizeClass.entries) std::free(entry.buffer);
}

uint8_t* PayloadBufferCache::Take(size_t wanted, size_t& capacity) {
    // The class whose smallest size holds `wanted`: every buffer kept there fits.
    const int wantedClass = std::max(kMinClass, int(std::bit_width(std::max<size_t>(wanted, 1) - 1)));
    if (wantedClass > kMaxClass) return nullptr;
    SizeClass& sizeClass = classes[size_t(wantedClass - kMinClass)];
    if (sizeClass.entries.empty()) return nullptr;
    const Entry entry = sizeClass.entries.back();
    sizeClass.entries.pop_back();
    sizeClass.lastUse = ++uses;
    --count;
    bytes -= entry.capacity;
    capacity = entry.capacity;
    return entry.buffer;
}

size_t PayloadBufferCache::SizeFor(size_t wanted) {
    if (wanted > kMaxBufferBytes) return wanted;
    return std::max(kMinBufferBytes, std::bit_ceil(wanted));
}

bool PayloadBufferCache::Give(uint8_t* buffer, size_t capacity) {
    if (buffer == nullptr || capacity < kMinBufferBytes || capacity > kMaxBufferBytes || !MakeRoom(capacity))
        return false;
    // The class of the largest power of two it holds.
    SizeClass& sizeClass = classes[size_t(int(std::bit_width(capacity)) - 1 - kMinClass)];
    try {
        sizeClass.entries.push_back(Entry{buffer, capacity});
    } catch (const std::bad_alloc&) {
        return false;  // a frame's destructor gives: the caller frees the buffer instead
    }
    sizeClass.lastUse = ++uses;
    ++count;
    bytes += capacity;
    return true;
}

bool PayloadBufferCache::MakeRoom(size_t capacity) {
    while (count > 0 && (count >= kBuffers || bytes + capacity > kMaxKeptBytes)) {
        SizeClass* oldest = nullptr;
        for (SizeClass& sizeClass : classes)
            if (!sizeClass.entries.empty() && (oldest == nullptr || sizeClass.lastUse < oldest->lastUse))
                oldest = &sizeClass;
        const Entry entry = oldest->entries.back();
        oldest->entries.pop_back();
        std::free(entry.buffer);
        --count;
        bytes -= entry.capacity;
    }
    return count < kBuffers && bytes + capacity <= kMaxKeptBytes;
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
    // Under AddressSanitizer buffers go back to malloc at once: a use after free is caught.
    if (kAddressSanitizer || threadCacheGone) return nullptr;
    thread_local ThreadCache thread;
    return &thread.cache;
}
