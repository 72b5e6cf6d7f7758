// A media's control URL joined to the Content-Base (or request URL) of a DESCRIBE answer.
//
// Input: base, control and request URL, separated by NUL bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/ControlUrl.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

// Cuts the next NUL-terminated piece off `text`.
std::string_view Next(std::string_view& text) {
    const size_t end = std::min(text.find('\0'), text.size());
    const std::string_view piece = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Copies, so that AddressSanitizer sees each piece's own end.
    const std::string base(Next(text));
    const std::string control(Next(text));
    const std::string requestUrl(Next(text));

    const std::string joined = JoinControlUrl(base, control, requestUrl);
    // Whatever the pieces, the result names a scheme and holds the control's own text.
    Check(joined.find("://") != std::string::npos);
    const size_t slashes = std::min(control.find_first_not_of('/'), control.size());
    if (control != "*") Check(joined.ends_with(control.substr(slashes)));
    return 0;
}
