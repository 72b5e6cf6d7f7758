#pragma once

#include <memory>
#include <vector>

#include "media/SessionFilter.h"

class Session;
class StreamParser;

/// A session filter that owns the stream parsers turning its session's data into frames; the
/// parsers hand finished frames back to it through SubmitFrame.
class InputFilter : public SessionFilter {
public:
    /// Data timeout of a session under an input filter: a camera silent this long is
    /// reported (OnSessionTimeout) and restarted.
    static constexpr uint64_t kDataTimeoutUs = 2500000;

    /// `session` (not owned) must not be null; the filter observes it, and gives it the
    /// shorter data timeout.
    explicit InputFilter(Session* session);
    ~InputFilter() override;

    void Shutdown() override;

    /// Appends a parser (the job's analysers); the filter owns it from now on.
    void AddParser(std::unique_ptr<StreamParser> parser);
    const std::vector<std::unique_ptr<StreamParser>>& Parsers() const { return parsers; }

    /// Creates the parser for the codec of the media `mediaName` (empty: the first), puts it in
    /// front of the analysers and attaches every parser to the session.
    void OnMediaDescribed(Session& reporter, const std::string& mediaName) override;

private:
    /// Takes the parsers out of the session's dispatch table, then destroys them.
    void DestroyParsers();

    std::vector<std::unique_ptr<StreamParser>> parsers;
};
