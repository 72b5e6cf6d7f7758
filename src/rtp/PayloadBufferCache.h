#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/// Payload buffers of frames just freed, kept on their thread for the next frames. A stream's
/// frames come and go many times a second with much the same sizes, and buffers of tens of
/// kilobytes are where malloc is slow. The buffers are malloc's own: whoever takes one may
/// realloc or free it as usual.
class PayloadBufferCache {
public:
    /// Buffers kept, the largest one kept and the bytes kept in all: a bound on what an idle
    /// thread holds.
    static constexpr size_t kBuffers = 16;
    static constexpr size_t kMaxBufferBytes = 1024 * 1024;
    static constexpr size_t kMaxKeptBytes = 4 * 1024 * 1024;

    PayloadBufferCache() = default;
    PayloadBufferCache(const PayloadBufferCache&) = delete;
    PayloadBufferCache& operator=(const PayloadBufferCache&) = delete;
    ~PayloadBufferCache();

    /// The smallest kept buffer of at least `wanted` bytes and at most twice that, its size in
    /// `capacity`; null when none fits.
    uint8_t* Take(size_t wanted, size_t& capacity);
    /// Keeps `buffer` of `capacity` bytes; false when it is not kept (the caller frees it).
    bool Give(uint8_t* buffer, size_t capacity);
    size_t Kept() const { return count; }
    size_t KeptBytes() const { return bytes; }

    /// This thread's cache; null once the thread is ending and its cache is gone, and always
    /// under AddressSanitizer, so that a frame's buffer used after it was freed is caught.
    static PayloadBufferCache* ForThread();

private:
    struct Entry {
        uint8_t* buffer = nullptr;
        size_t capacity = 0;
    };
    void Drop(size_t index);

    std::array<Entry, kBuffers> entries{};
    size_t count = 0;
    size_t bytes = 0;
};
