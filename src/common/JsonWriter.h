#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// Builds one JSON text (objects, arrays, numbers, strings) into a string, placing the commas
/// itself. Strings may hold any bytes a camera sent: control characters become \u00XX, bytes
/// that are not valid UTF-8 become U+FFFD, valid UTF-8 is kept. Numbers that JSON cannot hold
/// (NaN, infinities) are written as null.
class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    /// The name of the next member; inside an object only.
    JsonWriter& Key(std::string_view name);

    JsonWriter& String(std::string_view text);
    JsonWriter& Number(double value);
    JsonWriter& Integer(int64_t value);
    JsonWriter& Unsigned(uint64_t value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    /// Key and value in one call, for the common case of a flat object.
    template <typename T>
    JsonWriter& Field(std::string_view name, T value) {
        Key(name);
        return Value(value);
    }

    const std::string& Text() const { return text; }
    /// Appends `value` to `out` as a quoted JSON string.
    static void AppendString(std::string& out, std::string_view value);

private:
    JsonWriter& Value(std::string_view value) { return String(value); }
    JsonWriter& Value(const std::string& value) { return String(value); }
    JsonWriter& Value(const char* value) { return value == nullptr ? Null() : String(value); }
    JsonWriter& Value(double value) { return Number(value); }
    JsonWriter& Value(bool value) { return Bool(value); }
    JsonWriter& Value(int value) { return Integer(value); }
    JsonWriter& Value(long value) { return Integer(value); }
    JsonWriter& Value(long long value) { return Integer(value); }
    JsonWriter& Value(unsigned value) { return Unsigned(value); }
    JsonWriter& Value(unsigned long value) { return Unsigned(value); }
    JsonWriter& Value(unsigned long long value) { return Unsigned(value); }

    /// A comma before every value but the first of its container (a member's value follows
    /// its key without one).
    void BeforeValue();

    std::string text;
    /// Per open container: whether it holds something already.
    std::vector<bool> nonEmpty;
    bool afterKey = false;
};
