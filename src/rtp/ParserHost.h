#pragma once

#include <string>

class NetworkThread;
class RtpPayloadTable;

/// What a stream parser sees of the session it is attached to: the table an RTP session
/// dispatches its packets by, the URL its lines may name and the loop it runs on. Sessions
/// implement it.
class ParserHost {
public:
    /// The payload-type dispatch table of an RTP session; null for other kinds.
    virtual RtpPayloadTable* PayloadTable() const = 0;
    virtual const std::string& Url() const = 0;
    virtual NetworkThread* Thread() const = 0;

protected:
    ParserHost() = default;
    ~ParserHost() = default;
    ParserHost(const ParserHost&) = default;
    ParserHost& operator=(const ParserHost&) = default;
};
