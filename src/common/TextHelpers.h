#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The blanks Trim takes off by default: tab, line feed, carriage return and space.
inline constexpr std::string_view kBlanks = "\t\n\r ";

/// The text without the given characters at both ends (or at its front only).
std::string_view Trim(std::string_view text, std::string_view blanks = kBlanks);
std::string_view TrimFront(std::string_view text, std::string_view blanks = kBlanks);

/// ASCII lower case; every other byte as it is, whatever the locale.
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
/// Equal, or beginning with the prefix, without regard to ASCII case (header names, schemes).
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

/// Length of the valid UTF-8 sequence of two to four bytes at the start of `rest`, or 0 when it
/// is not one (overlong forms, surrogates and code points beyond U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view rest);

/// A string with the characters of a NUL-terminated text; a null pointer throws std::logic_error.
std::string MakeString(const char* text);

/// Appends the pieces of text (from offset on) between separators to pieces; empty pieces are
/// kept, including a trailing one, and an empty text appends nothing.
void Split(std::string_view text, std::vector<std::string>& pieces, char separator, size_t offset = 0);

/// The text before the first separator and the rest after it (empty when there is no
/// separator); both point into text.
std::pair<std::string_view, std::string_view> SplitAtFirst(std::string_view text, char separator);

/// "http://" + host + path, unless path already carries its own scheme ("rtsp:", "http:", ...).
std::string MakeDeviceUrl(std::string_view host, std::string_view path);

/// The URL with the port of its authority set to `port`: put after the host, or in place of the
/// port the URL names. A text without "scheme://" comes back unchanged.
std::string WithPort(std::string_view url, uint32_t port);

/// An IPv4 address held in network byte order as dotted text "a.b.c.d".
std::string FormatAddress(uint32_t address);
