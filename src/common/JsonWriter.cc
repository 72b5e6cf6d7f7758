#include "common/JsonWriter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/TextHelpers.h"

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

void JsonWriter::AppendString(std::string& out, std::string_view value) {
    out += '"';
    size_t i = 0;
    while (i < value.size()) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        const size_t length = Utf8SequenceLength(value.substr(i));
        if (length == 0) {
            // One replacement per byte that starts no valid sequence, as decoders commonly do.
            out += kReplacement;
            ++i;
        } else {
            out.append(value.substr(i, length));
            i += length;
        }
    }
    out += '"';
}

void JsonWriter::BeforeValue() {
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (!nonEmpty.empty()) {
        if (nonEmpty.back()) text += ',';
        nonEmpty.back() = true;
    }
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    text += '{';
    nonEmpty.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    text += '}';
    if (!nonEmpty.empty()) nonEmpty.pop_back();
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    text += '[';
    nonEmpty.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    text += ']';
    if (!nonEmpty.empty()) nonEmpty.pop_back();
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
    BeforeValue();
    AppendString(text, name);
    text += ':';
    afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
    BeforeValue();
    AppendString(text, value);
    return *this;
}

JsonWriter& JsonWriter::Number(double value) {
    if (!std::isfinite(value)) return Null();
    BeforeValue();
    // Enough digits to read back the same double, without trailing noise for round values.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    char shorter[32];
    for (int precision = 6; precision < 17; ++precision) {
        std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
        if (std::strtod(shorter, nullptr) == value) {
            text += shorter;
            return *this;
        }
    }
    text += buffer;
    return *this;
}

JsonWriter& JsonWriter::Integer(int64_t value) {
    BeforeValue();
    text += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Unsigned(uint64_t value) {
    BeforeValue();
    text += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    text += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    text += "null";
    return *this;
}
