#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/StreamRecord.h"

/// Why a job delivered no frame or was given up, in words a user can act on; nothing when the
/// job delivered frames and its session was never given up. `transport` is the -s word the
/// job asked for.
std::optional<std::string> DescribeJobFailure(const std::vector<SessionError>& errors, uint64_t frames,
                                              std::string_view transport);

/// "7 (Couldn't connect to server)": a libcurl result code with libcurl's own text.
std::string CurlCodeWords(int code);
/// "461 (Unsupported transport)": a status with its reason phrase, or the number alone.
std::string StatusWords(long status);
