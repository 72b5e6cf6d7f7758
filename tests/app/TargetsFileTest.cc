#include "app/TargetsFile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/TextHelpers.h"
#include "support/TemporaryDirectory.h"

namespace {

/// One known camera name; nothing else resolves, and no lookup leaves the process.
std::optional<uint32_t> Resolve(const char* name) {
    if (std::string(name) == "camera-1.test") return inet_addr("10.1.2.3");
    return std::nullopt;
}

/// The options a file target copies: not the plain defaults, so that a copy shows.
JobOptions Defaults() {
    JobOptions options;
    options.resolution = "640x480";
    options.user = "viewer";
    options.stream.transport = 1;
    return options;
}

/// "key address #index [-u url] {name=value,...}"
std::string Describe(const MonitorTarget& target) {
    std::string text =
        target.key + " " + FormatAddress(target.request.address) + " #" + std::to_string(target.request.index);
    if (!target.request.options.url.empty()) text += " -u " + target.request.options.url;
    text += " {";
    for (size_t i = 0; i < target.labels.size(); ++i)
        text += (i > 0 ? "," : "") + target.labels[i].first + "=" + target.labels[i].second;
    return text + "}";
}

struct GoodCase {
    const char* name;
    std::string text;
    std::vector<std::string> targets;  // Describe of each
};

TEST(TargetsFileTest, GoodFiles) {
    const std::string longest(kMaxLabelValueBytes, 'v');
    const GoodCase cases[] = {
        {"empty list", "[]", {}},
        {"no labels", R"([{"targets": ["10.0.0.1"]}])", {"10.0.0.1 10.0.0.1 #0 {}"}},
        {"labels sorted by name, targets in file order",
         R"([{"targets": ["10.0.0.2", "10.0.0.1"], "labels": {"zone": "b", "site": "north", "_": ""}}])",
         {"10.0.0.2 10.0.0.2 #0 {_=,site=north,zone=b}", "10.0.0.1 10.0.0.1 #1 {_=,site=north,zone=b}"}},
        {"a range across a byte",
         R"([{"targets": ["10.0.0.254-10.0.1.1"]}])",
         {"10.0.0.254 10.0.0.254 #0 {}", "10.0.0.255 10.0.0.255 #1 {}", "10.0.1.0 10.0.1.0 #2 {}",
          "10.0.1.1 10.0.1.1 #3 {}"}},
        {"a range of the last byte",
         R"([{"targets": ["10.0.0.5-6"]}])",
         {"10.0.0.5 10.0.0.5 #0 {}", "10.0.0.6 10.0.0.6 #1 {}"}},
        {"URLs: the address from an IPv4 host, else none",
         R"([{"targets": ["rtsp://user:pw@10.0.0.9:8554/live?a=b", "http://cam.example/mjpg"]}])",
         {"rtsp://user:pw@10.0.0.9:8554/live?a=b 10.0.0.9 #0 -u rtsp://user:pw@10.0.0.9:8554/live?a=b {}",
          "http://cam.example/mjpg 0.0.0.0 #1 -u http://cam.example/mjpg {}"}},
        {"a host name is looked up", R"([{"targets": ["camera-1.test"]}])", {"10.1.2.3 10.1.2.3 #0 {}"}},
        {"groups, each with its labels, one count of places",
         "[\n  {\"targets\": [\"10.0.0.1\"], \"labels\": {\"site\": \"a\"}},\n"
         "  {\"targets\": [], \"labels\": {}},\n"
         "  {\"labels\": {\"site\": \"b\"}, \"targets\": [\"10.0.0.2\"]}\n]\n",
         {"10.0.0.1 10.0.0.1 #0 {site=a}", "10.0.0.2 10.0.0.2 #1 {site=b}"}},
        {"label values: any text up to the cap",
         R"([{"targets": ["10.0.0.1"], "labels": {"city": "Z\u00fcrich \"old\"", "long": ")" + longest + R"("}}])",
         {"10.0.0.1 10.0.0.1 #0 {city=Z\xc3\xbcrich \"old\",long=" + longest + "}"}},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TargetsOrError read = ParseTargets(c.text, "cams.json", Defaults(), Resolve);
        ASSERT_TRUE(std::holds_alternative<std::vector<MonitorTarget>>(read)) << std::get<std::string>(read);
        std::vector<std::string> described;
        for (const MonitorTarget& target : std::get<std::vector<MonitorTarget>>(read)) {
            described.push_back(Describe(target));
            JobOptions expected = Defaults();
            expected.url = target.request.options.url;
            EXPECT_TRUE(target.request.options == expected) << "every other option as the line left it";
        }
        EXPECT_EQ(described, c.targets);
    }
}

struct BrokenCase {
    const char* name;
    std::string text;
    std::string message;
};

TEST(TargetsFileTest, BrokenFilesNameTheFileAndTheFault) {
    const std::string tooLong(kMaxLabelValueBytes + 1, 'v');
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const BrokenCase cases[] = {
        {"empty file", "",
         "cams.json: not JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
         "input; expected '[', '{', or a literal"},
        {"trailing comma", "[{\"targets\": [\"10.0.0.1\",]}]",
         "cams.json: not JSON: parse error at line 1, column 26: syntax error while parsing value - unexpected ']'; "
         "expected '[', '{', or a literal"},
        {"two documents", "[] []",
         "cams.json: not JSON: parse error at line 1, column 4: syntax error while parsing value - unexpected '['; "
         "expected end of input"},
        {"ill-formed UTF-8", "[{\"targets\": [\"\xff\"]}]",
         "cams.json: not JSON: parse error at line 1, column 16: syntax error while parsing value - invalid string: "
         "ill-formed UTF-8 byte; last read: '\"?'"},
        {"a number beyond a double", "[1e999]", "cams.json: not JSON: number overflow parsing '1e999'"},
        {"an object, not a list", R"({"targets": []})",
         R"(cams.json: expected a list of {"targets": [...], "labels": {...}}, found an object)"},
        {"a list of strings", R"(["10.0.0.1"])", "cams.json: entry 1: expected an object, found a string"},
        {"lists deep inside", deep, "cams.json: entry 1: expected an object, found a list"},
        {"no targets", R"([{"targets": []}, {}])", R"(cams.json: entry 2: no "targets")"},
        {"targets a string", R"([{"targets": "10.0.0.1"}])",
         R"(cams.json: entry 1: "targets" is a string, not a list)"},
        {"misspelt key", R"([{"targets": ["10.0.0.1"], "label": {}}])",
         R"(cams.json: entry 1: unknown key "label" (only "targets" and "labels"))"},
        {"target a number", R"([{"targets": ["10.0.0.1", 10]}])",
         "cams.json: entry 1: target 2 is a number, not a string"},
        {"labels a list", R"([{"targets": [], "labels": ["a"]}])",
         R"(cams.json: entry 1: "labels" is a list, not an object)"},
        {"label value a number", R"([{"targets": [], "labels": {"floor": 3}}])",
         R"(cams.json: entry 1: label "floor" is a number, not a string)"},
        {"label value null", R"([{"targets": [], "labels": {"floor": null}}])",
         R"(cams.json: entry 1: label "floor" is null, not a string)"},
        {"label value too long", R"([{"targets": [], "labels": {"note": ")" + tooLong + R"("}}])",
         R"(cams.json: entry 1: label "note" is 1025 bytes long, at most 1024)"},
        {"label name with a dash", R"([{"targets": [], "labels": {"a-b": ""}}])",
         R"(cams.json: entry 1: label name "a-b" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*))"},
        {"label name with a digit first", R"([{"targets": [], "labels": {"1st": ""}}])",
         R"(cams.json: entry 1: label name "1st" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*))"},
        {"empty label name", R"([{"targets": [], "labels": {"": ""}}])",
         R"(cams.json: entry 1: label name "" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*))"},
        {"label name not ASCII", R"([{"targets": [], "labels": {"st\u00e4dt": ""}}])",
         R"(cams.json: entry 1: label name "st??dt" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*))"},
        {"label name of Prometheus", R"([{"targets": [], "labels": {"__address__": "x"}}])",
         R"(cams.json: entry 1: label name "__address__" is reserved (names starting with __ are Prometheus's))"},
        {"label name camera", R"([{"targets": [], "labels": {"camera": "x"}}])",
         R"(cams.json: entry 1: label name "camera" is reserved (every series has it already))"},
        {"label name url", R"([{"targets": [], "labels": {"url": "x"}}])",
         R"(cams.json: entry 1: label name "url" is reserved (every series has it already))"},
        {"octet beyond a byte", R"([{"targets": ["10.0.0.300"]}])",
         "cams.json: entry 1: target 1 '10.0.0.300' is not an address, a range or an rtsp:// or http:// URL"},
        {"short form", R"([{"targets": ["10.0.0.1", "2"]}])",
         "cams.json: entry 1: target 2 '2' is not an address, a range or an rtsp:// or http:// URL"},
        {"address zero", R"([{"targets": ["0.0.0.0"]}])",
         "cams.json: entry 1: target 1 '0.0.0.0' is not an address, a range or an rtsp:// or http:// URL"},
        {"a blank after the address", R"([{"targets": ["10.0.0.1 "]}])",
         "cams.json: entry 1: target 1 '10.0.0.1 ' is not an address, a range or an rtsp:// or http:// URL"},
        {"empty target", R"([{"targets": [""]}])",
         "cams.json: entry 1: target 1 '' is not an address, a range or an rtsp:// or http:// URL"},
        {"range backwards", R"([{"targets": ["10.0.0.5-3"]}])",
         "cams.json: entry 1: target 1 '10.0.0.5-3' is a range that ends before it starts"},
        {"unknown name", R"([{"targets": ["nowhere.test"]}])",
         "cams.json: entry 1: target 1 'nowhere.test' is not a known host name"},
        {"another scheme", R"([{"targets": ["rtp://10.0.0.1:5004"]}])",
         "cams.json: entry 1: target 1 'rtp://10.0.0.1:5004' is a URL of another kind (rtsp:// and http:// only)"},
        {"scheme in capitals", R"([{"targets": ["RTSP://10.0.0.1/x"]}])",
         "cams.json: entry 1: target 1 'RTSP://10.0.0.1/x' is a URL of another kind (rtsp:// and http:// only)"},
        {"URL without a host", R"([{"targets": ["rtsp:///live"]}])",
         "cams.json: entry 1: target 1 'rtsp:///live' is a URL without a host"},
        {"URL of a scheme alone", R"([{"targets": ["http://"]}])",
         "cams.json: entry 1: target 1 'http://' is a URL without a host"},
        {"URL with a line end", R"([{"targets": ["rtsp://10.0.0.1/a\nb"]}])",
         "cams.json: entry 1: target 1 'rtsp://10.0.0.1/a?b' is not a URL (blank or control character)"},
        {"address twice across entries", R"([{"targets": ["10.0.0.1-3"]}, {"targets": ["10.0.0.2"]}])",
         "cams.json: entry 2: target 1 '10.0.0.2' repeats 10.0.0.2 of entry 1"},
        {"ranges that overlap", R"([{"targets": ["10.0.0.1-3", "10.0.0.3-5"]}])",
         "cams.json: entry 1: target 2 '10.0.0.3-5' repeats 10.0.0.3 of entry 1"},
        {"a name and its address", R"([{"targets": ["10.1.2.3", "camera-1.test"]}])",
         "cams.json: entry 1: target 2 'camera-1.test' repeats 10.1.2.3 of entry 1"},
        {"URL twice, its password hidden", R"([{"targets": ["rtsp://u:pw@10.0.0.9/x", "rtsp://u:pw@10.0.0.9/x"]}])",
         "cams.json: entry 1: target 2 'rtsp://u:***@10.0.0.9/x' repeats rtsp://u:***@10.0.0.9/x of entry 1"},
        {"one job more than the cap", R"([{"targets": ["1.0.0.0-1.0.255.255"]}, {"targets": ["2.0.0.0"]}])",
         "cams.json: entry 2: target 1 '2.0.0.0' makes more than 65536 jobs with the targets before it"},
        {"a URL beyond the cap", R"([{"targets": ["1.0.0.0-1.0.255.255", "rtsp://10.0.0.1/x"]}])",
         "cams.json: entry 1: target 2 'rtsp://10.0.0.1/x' makes more than 65536 jobs with the targets before it"},
        {"a range beyond the cap", R"([{"targets": ["1.0.0.0-1.1.0.0"]}])",
         "cams.json: entry 1: target 1 '1.0.0.0-1.1.0.0' makes more than 65536 jobs with the targets before it"},
        {"larger than the cap", "[]" + std::string(kMaxTargetsFileBytes - 1, ' '),
         "cams.json: larger than 4194304 bytes"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TargetsOrError read = ParseTargets(c.text, "cams.json", Defaults(), Resolve);
        ASSERT_TRUE(std::holds_alternative<std::string>(read));
        EXPECT_EQ(std::get<std::string>(read), c.message);
    }
}

TEST(TargetsFileTest, AsManyJobsAsTheCap) {
    const TargetsOrError read =
        ParseTargets(R"([{"targets": ["1.0.0.0-1.0.255.255"]}])", "cams.json", Defaults(), Resolve);
    ASSERT_TRUE(std::holds_alternative<std::vector<MonitorTarget>>(read)) << std::get<std::string>(read);
    const auto& targets = std::get<std::vector<MonitorTarget>>(read);
    ASSERT_EQ(targets.size(), kMaxJobRequests);
    EXPECT_EQ(targets.back().key, "1.0.255.255");
    EXPECT_EQ(targets.back().request.index, kMaxJobRequests - 1);
}

TEST(ReadTargetsFileTest, FilesOnDisk) {
    TemporaryDirectory directory;
    ASSERT_FALSE(directory.Path().empty());
    const std::string fits = R"([{"targets": ["10.0.0.1"]}])";
    ASSERT_TRUE(directory.Write("fits.json", fits + std::string(kMaxTargetsFileBytes - fits.size(), '\n')));
    ASSERT_TRUE(directory.Write("large.json", fits + std::string(kMaxTargetsFileBytes + 1 - fits.size(), '\n')));
    ASSERT_TRUE(directory.Write("broken.json", "[{\"targets\": [\n\"10.0.0.1\"\n"));
    ASSERT_EQ(mkdir(directory.File("dir.json").c_str(), 0700), 0);

    const TargetsOrError good = ReadTargetsFile(directory.File("fits.json"), Defaults(), Resolve);
    ASSERT_TRUE(std::holds_alternative<std::vector<MonitorTarget>>(good)) << std::get<std::string>(good);
    ASSERT_EQ(std::get<std::vector<MonitorTarget>>(good).size(), 1u);
    EXPECT_EQ(std::get<std::vector<MonitorTarget>>(good)[0].key, "10.0.0.1");

    const std::pair<std::string, std::string> faults[] = {
        {"large.json", ": larger than 4194304 bytes"},
        {"broken.json",
         ": not JSON: parse error at line 3, column 1: syntax error while parsing array - unexpected end of input; "
         "expected ']'"},
        {"missing.json", ": cannot open: No such file or directory"},
        {"dir.json", ": not a regular file"},
    };
    for (const auto& [name, fault] : faults) {
        const TargetsOrError read = ReadTargetsFile(directory.File(name), Defaults(), Resolve);
        ASSERT_TRUE(std::holds_alternative<std::string>(read)) << name;
        EXPECT_EQ(std::get<std::string>(read), directory.File(name) + fault);
    }
}

}  // namespace
