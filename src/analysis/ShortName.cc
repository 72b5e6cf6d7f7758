#include "analysis/ShortName.h"

#include <algorithm>

#include "common/HidePassword.h"

namespace rtp_debug {

std::string ShortName(std::string_view fullUrl, uint32_t maxLength) {
    // A password in the URL is never shown.
    const std::string shown = HidePassword(fullUrl);
    const std::string_view url = shown;
    const size_t length = url.size();
    // Limits below 3 wrap around and so mean "no limit", as they always have.
    if (maxLength == 0 || maxLength == UINT32_MAX || uint32_t(maxLength - 3) >= length) {
        return std::string(url);
    }
    const size_t half = std::min<size_t>(maxLength < 1024 ? maxLength / 2 : 512, length);
    std::string name;
    name.reserve(2 * half + 3);
    name.append(url.substr(0, half));
    name.append("...");
    name.append(url.substr(length - half));
    return name;
}

}  // namespace rtp_debug
