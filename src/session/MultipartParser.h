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

/// Cuts the body of a multipart HTTP answer into frames, one per part. A part with a
/// Content-Length header is read by its length; one without is cut at the next boundary
/// delimiter (or where the subclass finds the end of its image). Resumes at any byte: a header,
/// a delimiter or an image may be split across any number of pieces of data.
class MultipartParser : public StreamParser {
public:
    /// A part longer than this is refused and skipped; no camera image comes near it. No more
    /// than a frame holds (MediaFrame::kMaxPayloadBytes), or a long part would arrive cut short.
    static constexpr size_t kMaxPartBytes = 8 * 1024 * 1024;
    /// Bytes of one part header block (and so of one header line) held or skipped before the
    /// search for its end starts over.
    static constexpr size_t kMaxHeaderBytes = 4096;
    /// Longest boundary accepted (70 by the MIME rules, with room for cameras that add dashes).
    static constexpr size_t kMaxBoundaryBytes = 100;

    /// What the parser threw away, for tests and reports.
    struct Counters {
        uint64_t parts = 0;            // parts whose content was read whole
        uint64_t refusedLengths = 0;   // Content-Length negative, unreadable or above the cap
        uint64_t headerOverflows = 0;  // header blocks longer than kMaxHeaderBytes
        uint64_t oversizedParts = 0;   // parts without a length that grew past kMaxPartBytes
        uint64_t unframedParts = 0;    // parts with neither a length nor a known boundary
        uint64_t cutParts = 0;         // parts left unfinished by the start of a new answer
    };

    ~MultipartParser() override;

    /// `session` must be a MultipartSession; it then feeds this parser.
    void Attach(ParserHost* session) override;
    void Detach(ParserHost* session) override;
    /// Frames only: a multipart stream has no packets and no sequence to lose them from.
    StreamStatistics* Statistics() override { return &statistics; }

    /// A new HTTP answer begins: a part in progress is dropped and the boundary forgotten.
    void NewAnswer();
    /// The boundary parameter of the answer's Content-Type, unquoted; leading dashes are
    /// optional (cameras disagree on whether they belong to it). Empty, all dashes or longer
    /// than kMaxBoundaryBytes: no boundary.
    void SetBoundary(std::string_view boundary);
    bool HasBoundary() const { return !boundaryCore.empty(); }

    /// Takes the next piece of the body; returns its length.
    size_t Feed(std::span<const uint8_t> data);

    /// Receives finished frames; may be null (frames are then dropped).
    FrameSink* sink = nullptr;

    const Counters& Stats() const { return counters; }
    MultipartSession* AttachedSession() const { return session; }

protected:
    MultipartParser();
    /// A frame with `capacity` bytes of buffer, stamped with the receive time.
    virtual std::unique_ptr<MediaFrame> NewFrame(size_t capacity) = 0;
    /// A part without a length starts; its content follows through FindImageEnd.
    virtual void BeginImage() {}
    /// Said by FindImageEnd while the image goes on.
    static constexpr size_t kNoEnd = SIZE_MAX;
    /// How many of `bytes` (the next content of a part without a length) make up the rest of
    /// the image, when its end is among them; kNoEnd otherwise (here: always, the delimiter
    /// alone ends a part).
    virtual size_t FindImageEnd(std::span<const uint8_t> bytes);

private:
    enum class Mode {
        Header,       // reading part header lines
        Sized,        // content of a part with a length
        Unsized,      // content of a part without a length, up to the next delimiter
        ToDelimiter,  // bytes after an image's end (or of a refused part), dropped up to a delimiter
    };
    /// How a candidate delimiter (starting at a line end) compares with the boundary.
    enum class Match { Yes, No, NeedMore };

    /// Reads header bytes; returns how many of `data` it used.
    size_t ScanHeader(std::span<const uint8_t> data);
    void HeaderLine(std::string_view line);
    /// The block's empty line: a part starts, or the block is dropped.
    void EndOfHeaderBlock();
    /// True for a delimiter line (the text after its line end); `close` for the last one.
    bool IsDelimiterLine(std::string_view line, bool& close) const;
    void ResetHeaderBlock();

    /// Content up to the next delimiter; returns how many of `data` it used.
    size_t ScanToDelimiter(std::span<const uint8_t> data);
    /// Compares the bytes of `held` followed by those of `more` with a delimiter; on Yes,
    /// `length` is its length (up to the end of the boundary text).
    Match MatchDelimiter(std::span<const uint8_t> held, std::span<const uint8_t> more, size_t& length) const;
    /// Bytes before a delimiter: into the frame, or dropped after the image ended.
    void Content(std::span<const uint8_t> bytes);
    void DelimiterFound();

    /// Starts a part of the length the header gave; a refused or zero length starts none.
    void StartPart(std::string_view lengthText);
    void StartUnsizedPart();
    void FinishPart();
    void DropPart();

    MultipartSession* session = nullptr;
    std::unique_ptr<MediaFrame> frame;
    Mode mode = Mode::Header;
    size_t received = 0;
    size_t expected = 0;

    // Header block state.
    std::string line;            // the header line read so far
    size_t blockBytes = 0;       // bytes of the current header block, for kMaxHeaderBytes
    bool skipLine = false;       // dropping the rest of an overlong line
    bool delimiterRest = false;  // the next line is the rest of a delimiter line
    bool sawDelimiter = false;   // a delimiter opened this block
    bool sawField = false;       // a "Name: value" line is in this block
    bool hasLength = false;
    std::string lengthText;

    // Boundary, and a delimiter candidate held back across pieces of data.
    std::string boundaryCore;  // the boundary without leading dashes
    size_t maxDashes = 0;      // dashes accepted in front of boundaryCore
    std::string held;
    size_t lastImageBytes = 0;  // size of the last part without a length: the next one's guess

    Counters counters;
    StreamStatistics statistics;
};
