#pragma once

#include "rtp/ParserHost.h"
#include "rtp/StreamStatistics.h"

/// What sessions, filters and jobs call on every stream parser.
class StreamParser {
public:
    virtual ~StreamParser() = default;
    virtual void Attach(ParserHost* session) = 0;
    virtual void Detach(ParserHost* session) = 0;
    /// The live counters; null for parsers that keep none.
    virtual StreamStatistics* Statistics() = 0;
    /// The stream is being renewed.
    virtual void Restart() {}
};
