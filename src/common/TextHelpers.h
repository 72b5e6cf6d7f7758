#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// A string with the characters of a NUL-terminated text; a null pointer throws std::logic_error.
std::string MakeString(const char* text);

/// Appends the pieces of text (from offset on) between separators to pieces; empty pieces are
/// kept, including a trailing one, and an empty text appends nothing.
void Split(std::string_view text, std::vector<std::string>& pieces, char separator, size_t offset = 0);

/// Exactly two strings: the text before the first separator and the rest after it (empty when
/// there is no separator).
std::vector<std::string> SplitAtFirst(std::string_view text, char separator);

/// "http://" + host + path, unless path already carries its own scheme ("rtsp:", "http:", ...).
std::string MakeDeviceUrl(std::string_view host, std::string_view path);

/// The URL with the port of its authority set to `port`: put after the host, or in place of the
/// port the URL names. A text without "scheme://" comes back unchanged.
std::string WithPort(std::string_view url, uint32_t port);

/// An IPv4 address held in network byte order as dotted text "a.b.c.d".
std::string FormatAddress(uint32_t address);
