#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct RtpPacket;
class RtpParser;

/// Payload-type dispatch table of an RTP session, kept sorted by (payload type, parser
/// address). Key 0 is the wildcard: its parsers receive every payload type.
class RtpPayloadTable {
public:
    struct Entry {
        int32_t payloadType;
        RtpParser* parser;
    };

    void AddParser(int32_t key, RtpParser* parser);
    /// Adds (key, parser) unless the parser already receives that key: it has an entry under
    /// `key` or under the wildcard, or `key` is the wildcard and it has any entry. True when added.
    bool Register(int32_t key, RtpParser* parser);
    /// Removes every entry of the parser; true when any was removed.
    bool RemoveParser(RtpParser* parser);
    bool HasParserFor(int32_t payloadType) const;
    /// True when the parser has an entry under `key` (or any entry, for key 0 lookups by callers).
    bool HasEntry(int32_t key, const RtpParser* parser) const;
    bool HasAnyEntry(const RtpParser* parser) const;
    /// Hands the packet to the parsers of its payload type, then to the wildcard parsers, each
    /// exactly once; every receiver but the last gets its own copy of the descriptor.
    /// False (packet untouched) when nobody receives it. A receiver may attach or detach
    /// parsers meanwhile, but no receiver of the packet may be deleted before it is offered it.
    bool DispatchPacket(const RtpPacket& packet);
    /// Calls Reset on every parser registered under exactly `payloadType`.
    void ResetParsers(int32_t payloadType);
    /// Tells the parsers registered under exactly `payloadType` which source to follow.
    void ExpectSsrc(int32_t payloadType, uint32_t ssrc);
    const std::vector<Entry>& Entries() const { return entries; }

private:
    std::vector<Entry> entries;
};
