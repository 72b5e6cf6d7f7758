#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rtp/StreamParser.h"

class FrameSink;
class MediaFrame;
class MultipartSession;

/// Cuts the body of a multipart HTTP answer into frames, one per part, finding each part by
/// its "Content-Length: " header line alone (the boundary is never parsed). Resumes at any
/// byte: a header or an image may be split across any number of pieces of data.
class MultipartParser : public StreamParser {
public:
    /// A part longer than this is refused and skipped; no camera image comes near it. No more
    /// than a frame holds (MediaFrame::kMaxPayloadBytes), or a long part would arrive cut short.
    static constexpr size_t kMaxPartBytes = 8 * 1024 * 1024;
    /// Header bytes held while looking for the end of a part header; more resets the search.
    static constexpr size_t kMaxHeaderBytes = 4096;

    /// What the parser threw away, for tests and reports.
    struct Counters {
        uint64_t parts = 0;           // parts whose content was read whole
        uint64_t refusedLengths = 0;  // Content-Length negative, unreadable or above the cap
        uint64_t headerOverflows = 0; // header blocks longer than kMaxHeaderBytes
    };

    ~MultipartParser() override;

    /// `session` must be a MultipartSession; it then feeds this parser.
    void Attach(Session* session) override;
    void Detach(Session* session) override;
    /// Frames only: a multipart stream has no packets and no sequence to lose them from.
    StreamStatistics* Statistics() override { return &statistics; }

    /// Takes the next piece of the body; returns its length.
    size_t Feed(std::span<const uint8_t> data);

    /// Receives finished frames; may be null (frames are then dropped).
    FrameSink* sink = nullptr;

    const Counters& Stats() const { return counters; }
    MultipartSession* AttachedSession() const { return session; }

protected:
    MultipartParser();
    /// A frame whose buffer holds `size` bytes, stamped with the receive time.
    virtual std::unique_ptr<MediaFrame> NewFrame(size_t size) = 0;

private:
    /// Reads header bytes; returns how many of `data` it used. Starts a part when the header
    /// block is complete.
    size_t ScanHeader(std::span<const uint8_t> data);
    /// Starts a part of the length the header gave; a refused or zero length starts none.
    void StartPart(std::string_view lengthText);
    void FinishPart();

    MultipartSession* session = nullptr;
    std::unique_ptr<MediaFrame> frame;
    bool inPart = false;
    size_t received = 0;
    size_t expected = 0;
    std::string header;  // bytes of the part header seen so far (bounded by kMaxHeaderBytes)
    Counters counters;
    StreamStatistics statistics;
};
