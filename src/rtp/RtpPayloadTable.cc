/*
 * Routes RTP packets to parsers through one vector of (payload type, parser) entries, where key 0
 * matches every type. Adding an entry re-sorts the vector, and the lookups by key depend on that
 * order because they use binary search. Dispatch finds the run for the packet's type and the
 * wildcard run, gathers the receivers, then calls them. The table calls its parsers through raw
 * pointers and never deletes them.
 */
#include "rtp/RtpPayloadTable.h"

#include <algorithm>
#include <array>
#include <functional>

#include "rtp/RtpPacket.h"
#include "rtp/RtpParser.h"

namespace {

constexpr int32_t kWildcard = 0;
// Receivers of one packet held without allocating; sessions have a handful at most.
constexpr size_t kInlineReceivers = 8;

bool EntryLess(const RtpPayloadTable::Entry& a, const RtpPayloadTable::Entry& b) {
    if (a.payloadType != b.payloadType) return a.payloadType < b.payloadType;
    // std::less gives a total order even for pointers to unrelated objects, which the built-in <
    // does not promise.
    return std::less<const RtpParser*>()(a.parser, b.parser);
}

// Both argument orders are needed: equal_range and binary_search compare entry with key and key
// with entry.
struct KeyLess {
    bool operator()(const RtpPayloadTable::Entry& e, int32_t key) const { return e.payloadType < key; }
    bool operator()(int32_t key, const RtpPayloadTable::Entry& e) const { return key < e.payloadType; }
};

}  // namespace

void RtpPayloadTable::AddParser(int32_t key, RtpParser* parser) {
    entries.push_back({key, parser});
    std::sort(entries.begin(), entries.end(), EntryLess);
}

bool RtpPayloadTable::Register(int32_t key, RtpParser* parser) {
    // With (0, p) present, Register(96, p) is refused, as p already gets type 96 through the
    // wildcard.
    if (HasEntry(key, parser) || HasEntry(kWildcard, parser)) return false;
    if (key == kWildcard && HasAnyEntry(parser)) return false;
    AddParser(key, parser);
    return true;
}

bool RtpPayloadTable::RemoveParser(RtpParser* parser) {
    // erase_if keeps the remaining entries in order, so no new sort is needed.
    auto removed = std::erase_if(entries, [parser](const Entry& e) { return e.parser == parser; });
    return removed > 0;
}

bool RtpPayloadTable::HasParserFor(int32_t payloadType) const {
    return std::binary_search(entries.begin(), entries.end(), payloadType, KeyLess()) ||
           std::binary_search(entries.begin(), entries.end(), kWildcard, KeyLess());
}

bool RtpPayloadTable::HasEntry(int32_t key, const RtpParser* parser) const {
    auto [first, last] = std::equal_range(entries.begin(), entries.end(), key, KeyLess());
    return std::any_of(first, last, [parser](const Entry& e) { return e.parser == parser; });
}

bool RtpPayloadTable::HasAnyEntry(const RtpParser* parser) const {
    return std::any_of(entries.begin(), entries.end(), [parser](const Entry& e) { return e.parser == parser; });
}

bool RtpPayloadTable::DispatchPacket(const RtpPacket& packet) {
    int32_t payloadType = packet.PayloadType();
    // Most sessions have one parser and nothing else: no walk, no receiver list.
    if (entries.size() == 1) {
        const Entry& only = entries.front();
        if (only.payloadType != payloadType && only.payloadType != kWildcard) return false;
        // The handler may change the table and invalidate `only`, so the entry is not read after
        // this call.
        only.parser->HandlePacket(packet);
        return true;
    }
    auto [typeFirst, typeLast] = std::equal_range(entries.begin(), entries.end(), payloadType, KeyLess());
    auto [anyFirst, anyLast] = std::equal_range(entries.begin(), entries.end(), kWildcard, KeyLess());
    // Payload type 0 (PCMU) shares its key with the wildcard: one run, walked once.
    if (payloadType == kWildcard) typeFirst = typeLast;

    // The receivers are collected first, so that a receiver that attaches or detaches a parser
    // while it handles the packet cannot disturb the walk.
    std::array<RtpParser*, kInlineReceivers> inlineReceivers;
    std::vector<RtpParser*> moreReceivers;
    size_t count = 0;
    auto collect = [&](RtpParser* parser) {
        if (count < kInlineReceivers) {
            inlineReceivers[count] = parser;
        } else {
            moreReceivers.push_back(parser);
        }
        ++count;
    };
    auto receiver = [&](size_t i) {
        // Receiver 9, for example, is moreReceivers[1].
        return i < kInlineReceivers ? inlineReceivers[i] : moreReceivers[i - kInlineReceivers];
    };

    for (auto it = typeFirst; it != typeLast; ++it) collect(it->parser);
    for (auto it = anyFirst; it != anyLast; ++it) {
        // AddParser does not check for overlap, so a parser may stand under both 96 and 0; it is
        // then taken from the typed run only.
        bool alreadyCollected =
            std::any_of(typeFirst, typeLast, [&](const Entry& e) { return e.parser == it->parser; });
        if (!alreadyCollected) collect(it->parser);
    }
    if (count == 0) return false;

    // A parser detached during this loop still gets the packet; one attached waits for the next.
    for (size_t i = 0; i < count; ++i) receiver(i)->HandlePacket(packet);
    return true;
}

void RtpPayloadTable::ResetParsers(int32_t payloadType) {
    auto [first, last] = std::equal_range(entries.begin(), entries.end(), payloadType, KeyLess());
    // This walks the live vector, so Reset must not add or remove entries. Type 0 reaches the
    // wildcard parsers; other types leave them out.
    for (auto it = first; it != last; ++it) it->parser->Reset();
}

void RtpPayloadTable::ExpectSsrc(int32_t payloadType, uint32_t ssrc) {
    auto [first, last] = std::equal_range(entries.begin(), entries.end(), payloadType, KeyLess());
    for (auto it = first; it != last; ++it) it->parser->ExpectSsrc(ssrc);
}
