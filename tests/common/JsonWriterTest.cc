/*
 * Checks the text JsonWriter produces in two ways: against exact expected strings, and by letting
 * other JSON readers take it in. StringCases serves both, its json column for the direct
 * comparison and its decoded column for the round trip, so a new case has to fill in both. The
 * round trip needs /usr/bin/python3 and a writable /tmp, while jq is used only where it is
 * installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/JsonWriter.h"

namespace {

struct StringCase {
    const char* name;
    std::string input;
    std::string json;     // as written
    std::string decoded;  // what a JSON reader gets back, as UTF-8
};

const std::string kFffd = "\xEF\xBF\xBD";

// Bytes a camera may put into a header, an SDP or an error text.
const std::vector<StringCase>& StringCases() {
    // Built once at the first call, so the returned reference stays valid. Each bad byte costs one
    // replacement, not each bad sequence: the cut-off E2 82 gives two and the surrogate ED A0 80
    // gives three. The text with the NUL passes its length, 6, because a constructor taking only
    // the pointer would stop after the first letter.
    static const std::vector<StringCase> cases = {
        {"plain", "rtsp://h/x?a=1&b=2", R"("rtsp://h/x?a=1&b=2")", "rtsp://h/x?a=1&b=2"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
        {"line breaks and tab", "a\nb\r\tc", R"("a\nb\r\tc")", "a\nb\r\tc"},
        {"NUL and other controls", std::string("a\0b\x01\x1f\x7f", 6), R"("a\u0000b\u0001\u001f\u007f")",
         std::string("a\0b\x01\x1f\x7f", 6)},
        {"slash kept", "a/b", R"("a/b")", "a/b"},
        {"valid two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7",
         "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7"},
        {"lone continuation byte", "a\x80z", "\"a" + kFffd + "z\"", "a" + kFffd + "z"},
        {"Latin-1 byte", "caf\xE9", "\"caf" + kFffd + "\"", "caf" + kFffd},
        {"truncated sequence at the end", "x\xE2\x82", "\"x" + kFffd + kFffd + "\"", "x" + kFffd + kFffd},
        {"overlong slash", "\xC0\xAF", "\"" + kFffd + kFffd + "\"", kFffd + kFffd},
        {"surrogate", "\xED\xA0\x80", "\"" + kFffd + kFffd + kFffd + "\"", kFffd + kFffd + kFffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\"" + kFffd + kFffd + kFffd + kFffd + "\"",
         kFffd + kFffd + kFffd + kFffd},
        {"0xFF", "\xFF", "\"" + kFffd + "\"", kFffd},
        {"empty", "", R"("")", ""},
    };
    return cases;
}

TEST(JsonWriterTest, StringsAreEscapedWhateverTheBytes) {
    for (const StringCase& c : StringCases()) {
        std::string out;
        JsonWriter::AppendString(out, c.input);
        EXPECT_EQ(out, c.json) << c.name;
    }
}

TEST(JsonWriterTest, NestingCommasAndNumbers) {
    JsonWriter json;
    // JSON has no notation for NaN or infinity, so both become null. The largest uint64_t must be
    // printed as an integer, since a double would round it to 18446744073709551616.
    json.BeginObject()
        .Field("schema", 1)
        .Field("name", "cam")
        .Field("ratio", 0.5)
        .Field("nan", std::nan(""))
        .Field("inf", std::numeric_limits<double>::infinity())
        .Field("big", uint64_t(18446744073709551615ull))
        .Field("negative", int64_t(-5))
        .Field("flag", false);
    // After Key comes one value, which may be a whole array or object, and no comma goes between
    // the two. Empty containers check that no stray comma is left behind for the next member.
    json.Key("empty").BeginArray().EndArray();
    json.Key("list").BeginArray().Integer(1).BeginObject().Field("a", "b").EndObject().Null().EndArray();
    json.Key("inner").BeginObject().EndObject();
    json.EndObject();
    EXPECT_EQ(json.Text(), R"({"schema":1,"name":"cam","ratio":0.5,"nan":null,"inf":null,"big":18446744073709551615,)"
                           R"("negative":-5,"flag":false,"empty":[],"list":[1,{"a":"b"},null],"inner":{}})");
}

TEST(JsonWriterTest, NumbersReadBackExactly) {
    // 24.999999999999996 is the double just below 25 and needs all 17 digits, while 5e-324 is the
    // smallest one above zero. The comparison below is exact, so a digit too few fails.
    const double values[] = {0, 25, 24.999999999999996, 0.1, 1e-7, 1234567.891, -3.25, 1e300, 5e-324};
    for (double value : values) {
        JsonWriter json;
        json.Number(value);
        EXPECT_EQ(std::strtod(json.Text().c_str(), nullptr), value) << json.Text();
    }
    JsonWriter round;
    // Digits that are not needed are left out as well: no trailing ".0".
    round.Number(25.0);
    EXPECT_EQ(round.Text(), "25");
}

// Gives lower-case pairs, the same form as Python's bytes.hex(). Hex also keeps line breaks and
// NULs in the cases from upsetting the line-by-line comparison.
std::string Hex(const std::string& bytes) {
    std::string hex;
    char pair[3];
    // The unsigned type matters: where char is signed, 0xE9 would be widened to ffffffe9 and cut
    // to "ff" by the three-byte buffer.
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

// A JSON reader of its own reads every line back to the intended text.
TEST(JsonWriterTest, IndependentReadersAgree) {
    char path[] = "/tmp/vidsonde-json-XXXXXX";
    // mkstemp creates the file and writes its real name into path. The descriptor is closed at
    // once because the stream below opens the file by name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string expected;
    {
        // The stream lives in a block of its own so that it is flushed and closed before the
        // interpreter opens the file.
        std::ofstream file(path, std::ios::binary);
        for (const StringCase& c : StringCases()) {
            JsonWriter json;
            json.BeginObject().Field("s", c.input).Field("n", std::nan("")).EndObject();
            file << json.Text() << '\n';
            // The null written for NaN is read as None, and print puts a single space between its
            // two arguments.
            expected += Hex(c.decoded) + " None\n";
        }
    }
    // Debian's own interpreter, strict about control characters in strings.
    const std::string command = std::string(
                                    "/usr/bin/python3 -c 'import json,sys\n"
                                    "for line in open(sys.argv[1], \"rb\"):\n"
                                    "    o = json.loads(line.decode(\"utf-8\", \"strict\"))\n"
                                    "    print(o[\"s\"].encode(\"utf-8\").hex(), o[\"n\"])' ") +
                                path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string got;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) got.append(buffer, n);
    // A line that is not valid UTF-8 or not valid JSON raises in the script, which then exits with
    // a non-zero status.
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(got, expected);

    if (system("command -v jq >/dev/null 2>&1") == 0) {
        // The -s option gathers all lines into one array, so its length is the number of objects
        // read. Error text is sent to the same pipe so that it appears in the failure message.
        const std::string jq = std::string("jq -e -s 'length' ") + path + " 2>&1";
        FILE* counted = popen(jq.c_str(), "r");
        ASSERT_NE(counted, nullptr);
        std::string count;
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, counted)) > 0;) count.append(buffer, n);
        EXPECT_EQ(pclose(counted), 0) << count;
        EXPECT_EQ(count, std::to_string(StringCases().size()) + "\n");
    }
    unlink(path);
}

}  // namespace
