#pragma once

#include <memory>
#include <vector>

#include "eventloop/Callback.h"
#include "media/SessionFilter.h"

class Session;
class StreamParser;

/// A session filter that owns the stream parsers turning its session's data into frames; the
/// parsers hand finished frames back to it through SubmitFrame.
class InputFilter : public SessionFilter {
public:
    /// Data timeout of a session under an input filter: a camera silent this long is
    /// reported (onTimeout) and restarted.
    static constexpr uint64_t kDataTimeoutUs = 2500000;

    /// `session` (not owned) must not be null; it gets the filter's handlers, its media-parser
    /// factory and the shorter data timeout.
    explicit InputFilter(Session* session);
    ~InputFilter() override;

    void Shutdown() override;

    /// Appends a parser (the job's analysers); the filter owns it from now on.
    void AddParser(std::unique_ptr<StreamParser> parser);
    const std::vector<std::unique_ptr<StreamParser>>& Parsers() const { return parsers; }

    /// The session's onMediaDescribed: `mediaName` is the requested media as a C string (null or
    /// empty: the first media). Creates the parser for that media's codec, puts it in front of
    /// the analysers and attaches every parser to the session. Returns 0.
    int CreateMediaParser(void* mediaName);

private:
    /// Takes the parsers out of the session's dispatch table, then destroys them.
    void DestroyParsers();

    std::vector<std::unique_ptr<StreamParser>> parsers;
    MethodCallback<InputFilter> mediaDescribedHandler;
};
