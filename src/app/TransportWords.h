#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "session/Session.h"

/// The words of one transport the user can choose: its -s word (also its name in the JSON),
/// its note in the usage text and its word in the playing line.
struct TransportWords {
    StreamTransport transport;
    const char* option;
    /// 0: -s must give the whole word; else only its first `prefix` characters must match.
    size_t prefix;
    const char* usageNote;  // null: none
    const char* spoken;
};

/// Every transport -s can name, in the order of the usage text.
std::span<const TransportWords> AllTransportWords();

/// The row -s `word` chooses, or null.
const TransportWords* ParseTransportWord(std::string_view word);

/// The row of `transport` (a StreamTransport value), or null for one -s cannot name.
const TransportWords* FindTransportWords(int32_t transport);
