#pragma once

#include <string_view>

/// The status page (StatusPage.html beside this header), built into the binary.
std::string_view StatusPageHtml();
