#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>

enum class FrameKind : int32_t {
    Generic = 0,
    Jpeg = 1,
    H26x = 3,
    Decoded = 5,
};

/// Timing record attached by the RTP parser when it completes a frame.
struct FrameTiming {
    timespec capture{};
    timespec receive{};
    timespec playout{};
    timespec enqueued{};
    timespec dequeued{};
    int32_t captureIntervalUs = 0;
    int32_t receiveIntervalUs = 0;
};

/// Results of MediaFrame::Append.
enum AppendResult : int {
    AppendAccepted = 0,
    AppendIgnored = 1,
    AppendComplete = 2,
    // Not a slice (a parameter set, SEI, delimiter): it joins the slice that follows and must
    // not complete the frame, even with the marker bit.
    AppendHeldOpen = 3,
};

/// One coded picture, JPEG image, chunk of audio or decoded picture with its time stamps.
/// Exactly one owner at a time; fan-out is done with Clone. The payload lives in C-allocated
/// memory so that it can grow in place.
class MediaFrame {
public:
    /// Largest payload a frame may hold; a camera that sends more loses the excess bytes.
    static constexpr size_t kMaxPayloadBytes = 8 * 1024 * 1024;

    /// `capacity` bytes of payload buffer (none when 0); receiveTime = now (CLOCK_MONOTONIC).
    explicit MediaFrame(size_t capacity, const timespec* captureTime = nullptr);
    virtual ~MediaFrame();
    MediaFrame(const MediaFrame&) = delete;
    MediaFrame& operator=(const MediaFrame&) = delete;

    virtual bool HasSei() const { return false; }
    virtual std::unique_ptr<std::string> TakeSei() { return nullptr; }
    virtual int Append(const uint8_t* bytes, size_t length);
    virtual std::unique_ptr<MediaFrame> Clone() const;
    virtual size_t Size() const { return size; }
    /// A picture that decodes on its own (an H.26x IDR or CRA, every JPEG image); never audio.
    virtual bool IsKeyPicture() const { return keyFrame && kind != FrameKind::Generic; }

    int Append(std::span<const uint8_t> bytes) { return Append(bytes.data(), bytes.size()); }
    const uint8_t* Data() const { return data.get(); }
    size_t Capacity() const { return capacity; }
    std::span<const uint8_t> Bytes() const { return {data.get(), size}; }

    timespec captureTime{};
    timespec receiveTime{};
    timespec playoutTime{};
    /// Held in the frame itself: one allocation less per frame.
    std::optional<FrameTiming> timing;
    FrameKind kind = FrameKind::Generic;
    bool keyFrame = true;
    /// The RTP timestamp of the frame's packets and the clock it counts in (Hz); a clock rate of
    /// 0 means the frame did not come over RTP.
    uint32_t rtpTimestamp = 0;
    uint32_t clockRate = 0;

protected:
    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    /// For derived clones: copies time stamps, kind, key flag, timing and the used bytes.
    void CopyInto(MediaFrame& copy) const;
    /// Appends raw bytes with the growth rule; false when the buffer could not grow.
    bool AppendBytes(const uint8_t* bytes, size_t length);
    /// Makes room for `length` more bytes with the growth rule (the doubling starts from
    /// `length`); false, with nothing changed, when that would pass the cap or allocation fails.
    bool Reserve(size_t length);
    /// Copies bytes into room that Reserve has already made.
    void AppendReserved(const uint8_t* bytes, size_t length) {
        if (length == 0) return;
        std::memcpy(data.get() + size, bytes, length);
        size += length;
    }

    std::unique_ptr<uint8_t, FreeDeleter> data;
    size_t capacity = 0;
    size_t size = 0;
};
