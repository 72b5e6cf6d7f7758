#pragma once

#include <optional>
#include <string>

/// Reads one member of a one-line JSON object whose members are numbers, booleans, null or
/// strings without escapes: enough for the relay's truth and vidsonde's result lines, and
/// independent of the code under test.
std::optional<std::string> JsonMember(const std::string& line, const std::string& name);
/// A numeric member, or nullopt when it is missing or not a number.
std::optional<double> JsonNumber(const std::string& line, const std::string& name);
