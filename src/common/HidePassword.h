#pragma once

#include <string>
#include <string_view>

/// The URL as it may be shown: a password in its user-info part ("scheme://user:secret@host")
/// becomes "***". Everything else is kept as it stands.
std::string HidePassword(std::string_view url);
