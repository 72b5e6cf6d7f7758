#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rtp_debug {

/// A stream URL shortened for display: the whole text when it fits in `maxLength` (0 and
/// UINT32_MAX mean no limit), else its head and tail of maxLength / 2 characters (512 at most
/// each) joined by "...".
std::string ShortName(std::string_view url, uint32_t maxLength);

}  // namespace rtp_debug
