/*
 * Finds a member by regular expression instead of parsing the line, and converts it to a number on
 * request.
 */
#include "support/FlatJson.h"

#include <cstdlib>
#include <regex>

std::optional<std::string> JsonMember(const std::string& line, const std::string& name) {
    // The name enters the pattern unescaped, so it must be free of regex special characters.
    const std::regex member("\"" + name + R"re("\s*:\s*("[^"\\]*"|[-+0-9.eE]+|true|false|null))re");
    std::smatch match;
    if (!std::regex_search(line, match, member)) return std::nullopt;
    std::string value = match[1];
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

std::optional<double> JsonNumber(const std::string& line, const std::string& name) {
    const auto value = JsonMember(line, name);
    if (!value || value->empty()) return std::nullopt;
    char* end = nullptr;
    const double number = std::strtod(value->c_str(), &end);
    // The pattern also matches text such as 1-2, where strtod stops after the 1; such a partial
    // parse gives nullopt.
    if (end != value->c_str() + value->size()) return std::nullopt;
    return number;
}
