#pragma once

#include <string>
#include <string_view>

/// The URL a media's control attribute names, joined the way common RTSP clients join it:
/// an absolute control ("rtsp://...") as it stands; "*" or no control is the base itself; a
/// relative control follows the base with exactly one "/" between them, also after a query
/// string or a bare host. A base without a scheme gets the one of `requestUrl`.
std::string JoinControlUrl(std::string_view base, std::string_view control, std::string_view requestUrl);
