/*
 * Returns an absolute control at once; otherwise gives the base a scheme if it lacks one and
 * appends the control behind a single slash.
 */
#include "session/ControlUrl.h"

namespace {

constexpr std::string_view kSchemeEnd = "://";

// "scheme://" at the start: letters, digits, "+", "-" or "." before it.
bool HasScheme(std::string_view url) {
    const size_t end = url.find(kSchemeEnd);
    if (end == std::string_view::npos || end == 0) return false;
    for (char c : url.substr(0, end)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string JoinControlUrl(std::string_view base, std::string_view control, std::string_view requestUrl) {
    if (HasScheme(control)) return std::string(control);
    std::string joined;
    if (!HasScheme(base)) {
        const size_t end = requestUrl.find(kSchemeEnd);
        joined = HasScheme(requestUrl) ? std::string(requestUrl.substr(0, end + kSchemeEnd.size())) : "rtsp://";
        while (!base.empty() && base.front() == '/') base.remove_prefix(1);
    }
    // Both paths leave a "://" in joined, so the search for it below cannot fail.
    joined += base;
    if (control.empty() || control == "*") return joined;
    // The slashes of "scheme://" stay, also when nothing follows them.
    const size_t keep = joined.find(kSchemeEnd) + kSchemeEnd.size();
    while (joined.size() > keep && joined.back() == '/') joined.pop_back();
    while (!control.empty() && control.front() == '/') control.remove_prefix(1);
    joined += '/';
    joined += control;
    return joined;
}
