#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

/// Payload buffers of frames just freed, kept on their thread for the next frames. A stream's
/// frames come and go many times a second with much the same sizes, and buffers of tens of
/// kilobytes are where malloc is slow. The buffers are malloc's own: whoever takes one may
/// realloc or free it as usual.
///
/// Buffers are kept by size class (powers of two), so that taking and giving cost the same
/// whatever the number of streams. Streams from one encoder, or cameras in step, complete a
/// frame each and then begin the next each: the thread then gives back one buffer for each of
/// its streams before it takes any, hence room for many.
class PayloadBufferCache {
public:
    /// Buffers kept, the largest one kept and the bytes kept in all: a bound on what an idle
    /// thread holds.
    static constexpr size_t kBuffers = 1024;
    static constexpr size_t kMinBufferBytes = 2 * 1024;
    static constexpr size_t kMaxBufferBytes = 1024 * 1024;
    static constexpr size_t kMaxKeptBytes = 16 * 1024 * 1024;

    PayloadBufferCache() = default;
    PayloadBufferCache(const PayloadBufferCache&) = delete;
    PayloadBufferCache& operator=(const PayloadBufferCache&) = delete;
    ~PayloadBufferCache();

    /// A kept buffer of the size class of `wanted` (at least `wanted` bytes and under four times
    /// that), its size in `capacity`; null when none is kept.
    uint8_t* Take(size_t wanted, size_t& capacity);
    /// The size to allocate for `wanted` bytes when Take found none: rounded up to its class, so
    /// that the buffer serves any frame of that class once given back. A stream's next frame
    /// wants a little more than its last one; a buffer of exactly that size would be short.
    static size_t SizeFor(size_t wanted);
    /// Keeps `buffer` of `capacity` bytes; false when it is not kept (the caller frees it). When
    /// full, buffers of the class least lately used go back to malloc first.
    bool Give(uint8_t* buffer, size_t capacity);
    size_t Kept() const { return count; }
    size_t KeptBytes() const { return bytes; }

    /// This thread's cache; null once the thread is ending and its cache is gone, and always
    /// under AddressSanitizer, so that a frame's buffer used after it was freed is caught.
    static PayloadBufferCache* ForThread();

private:
    static constexpr int kMinClass = 11;  // 2 KiB
    static constexpr int kMaxClass = 20;  // 1 MiB
    struct Entry {
        uint8_t* buffer = nullptr;
        size_t capacity = 0;
    };
    struct SizeClass {
        std::vector<Entry> entries;  // the last given on top
        uint64_t lastUse = 0;
    };
    bool MakeRoom(size_t capacity);

    std::array<SizeClass, kMaxClass - kMinClass + 1> classes{};
    size_t count = 0;
    size_t bytes = 0;
    uint64_t uses = 0;
};
