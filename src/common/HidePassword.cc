#include "common/HidePassword.h"

std::string HidePassword(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t authorityStart = scheme + 3;
    // The authority ends at the first '/', '?' or '#'; user info is what precedes its last '@'.
    size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);
    std::string shown(url.substr(0, authorityStart + colon + 1));
    shown += "***";
    shown += url.substr(authorityStart + at);
    return shown;
}
