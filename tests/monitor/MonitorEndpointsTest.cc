/*
 * Checks how MonitorEndpoints answers a request: by its path, from what the SnapshotBoard last
 * published, or through a probe function handed over at construction. Requests are built in memory
 * and go straight to Handle, so no server or socket takes part. ProbeLog takes the place of a real
 * probe and keeps the arguments it got, which tells a query that was refused from one that was
 * passed on. Some tests change the board after building the endpoints, to show that an answer
 * follows the board's present state.
 */
#include "monitor/MonitorEndpoints.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "monitor/StatusPage.h"

namespace {

// The JSON text goes in ready-made, because /streams is expected to join these texts unchanged and
// a test can then compare the whole body.
StreamSnapshot Stream(const std::string& camera, const std::string& json) {
    StreamSnapshot s;
    s.camera = camera;
    s.url = "rtsp://" + camera + "/";
    s.up = true;
    s.json = json;
    return s;
}

// The query is a list of pairs rather than a map, so a test can repeat a name and choose the
// order.
HttpRequest Get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) {
    return {"GET", path, std::move(query)};
}

/// Records the probes asked for and answers each with a fixed text.
struct ProbeLog {
    std::vector<std::pair<std::string, int>> calls;
    // The returned function holds a pointer to this log, so the log must stay in place and outlive
    // the endpoints that call it.
    ProbeFunction Function() {
        return [this](const std::string& target, int seconds) {
            calls.emplace_back(target, seconds);
            HttpResponse response;
            response.body = "probed";
            return response;
        };
    }
};

TEST(MonitorEndpoints, Routes) {
    SnapshotBoard board;
    // The leading 2 is the stream count among the process figures; it agrees with the two
    // snapshots published beside it.
    board.Publish({Stream("a", R"({"host":"a"})"), Stream("b", R"({"host":"b"})")}, {2, 0, "0.1.0", "r"});
    ProbeLog probes;
    const MonitorEndpoints endpoints(board, probes.Function());

    struct Case {
        HttpRequest request;
        int status;
        const char* contentType;
        // May stand anywhere in the body. The newlines around the metrics sample make it a whole
        // line, so a count of 20 would not pass for 2.
        const char* bodyHas;
    };
    // Paths match exactly: a trailing slash or capital letters give 404. The health row expects
    // 503 because nothing has set the board running yet.
    const Case cases[] = {
        {Get("/metrics"), 200, "text/plain; version=0.0.4; charset=utf-8", "\nvidsonde_streams 2\n"},
        {Get("/streams"), 200, "application/json", R"([{"host":"a"},{"host":"b"}])"},
        {Get("/healthz"), 503, "text/plain; charset=utf-8", "not running"},
        {Get("/"), 200, "text/html; charset=utf-8", "<!DOCTYPE html>"},
        {Get("/probe", {{"target", "a"}}), 200, "text/plain; charset=utf-8", "probed"},
        {Get("/nothing"), 404, "text/plain; charset=utf-8", "/nothing"},
        {Get("/metrics/"), 404, "text/plain; charset=utf-8", ""},
        {Get("/METRICS"), 404, "text/plain; charset=utf-8", ""},
        {Get("/index.html"), 404, "text/plain; charset=utf-8", ""},
        {Get(""), 404, "text/plain; charset=utf-8", ""},
    };
    for (const Case& c : cases) {
        const HttpResponse response = endpoints.Handle(c.request);
        EXPECT_EQ(response.status, c.status) << c.request.path;
        EXPECT_EQ(response.contentType, c.contentType) << c.request.path;
        EXPECT_NE(response.body.find(c.bodyHas), std::string::npos) << c.request.path << ": " << response.body;
    }

    // The same endpoints object must now give 200, so the flag has to be looked up for each
    // request and not kept from construction.
    board.SetRunning(true);
    const HttpResponse healthy = endpoints.Handle(Get("/healthz"));
    EXPECT_EQ(healthy.status, 200);
    EXPECT_EQ(healthy.body, "ok\n");
    // Of all the requests above, only the /probe row may reach the probe function.
    EXPECT_EQ(probes.calls.size(), 1u);
}

TEST(MonitorEndpoints, StatusPageIsTheFileAsWritten) {
    // Binary mode keeps line endings untranslated, since the comparison below is byte for byte.
    // The macro has to be a string literal for the path to join on to it.
    std::ifstream file(VIDSONDE_SOURCE_DIR "/src/monitor/StatusPage.html", std::ios::binary);
    ASSERT_TRUE(file) << "cannot read StatusPage.html";
    const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Guards the comparison: an empty or cut-off file could otherwise match an equally empty page.
    ASSERT_GT(written.size(), 1000u);
    EXPECT_EQ(StatusPageHtml(), written);

    SnapshotBoard board;
    EXPECT_EQ(MonitorEndpoints(board, nullptr).Handle(Get("/")).body, written);
}

TEST(MonitorEndpoints, StreamsReadTheLatestPublication) {
    SnapshotBoard board;
    const MonitorEndpoints endpoints(board, nullptr);
    // Before the first publication the answer is still valid JSON, an empty array rather than an
    // empty body.
    EXPECT_EQ(endpoints.Handle(Get("/streams")).body, "[]");
    EXPECT_NE(endpoints.Handle(Get("/metrics")).body.find("\nvidsonde_streams 0\n"), std::string::npos);

    board.Publish({Stream("a", R"({"host":"a"})")}, {1, 0, "", ""});
    EXPECT_EQ(endpoints.Handle(Get("/streams")).body, R"([{"host":"a"}])");
    // A snapshot that came without its object is left out rather than break the array.
    board.Publish({Stream("a", ""), Stream("b", R"({"host":"b"})"), Stream("c", "")}, {3, 0, "", ""});
    EXPECT_EQ(endpoints.Handle(Get("/streams")).body, R"([{"host":"b"}])");
}

// Each row gives a query and either the arguments the probe must get or part of the 400 message.
// Without seconds the probe gets 5, and both ends of the range, 1 and 60, are accepted. Digits are
// read as decimal, so 007 is 7, while signs, spaces, units and fractions are refused. 4294967301
// is 2^32 + 5, which would pass as 5 if it were cut to 32 bits.
TEST(MonitorEndpoints, ProbeQueryIsChecked) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> query;
        int status;
        std::optional<std::pair<std::string, int>> probed;  // what the probe function got
        const char* message;                                // part of a 400 answer
    };
    const Case cases[] = {
        {{{"target", "cam1"}}, 200, {{"cam1", 5}}, ""},
        {{{"target", "rtsp://u:p@cam/a?b=c"}, {"seconds", "1"}}, 200, {{"rtsp://u:p@cam/a?b=c", 1}}, ""},
        {{{"seconds", "60"}, {"target", "cam1"}}, 200, {{"cam1", 60}}, ""},
        {{{"target", "cam1"}, {"seconds", "007"}}, 200, {{"cam1", 7}}, ""},
        {{{"target", "cam1"}, {"module", "x"}}, 200, {{"cam1", 5}}, ""},  // others are not ours
        {{}, 400, std::nullopt, "missing target"},
        {{{"target", ""}}, 400, std::nullopt, "missing target"},
        {{{"seconds", "5"}}, 400, std::nullopt, "missing target"},
        {{{"target", "cam1"}, {"seconds", "0"}}, 400, std::nullopt, "from 1 to 60, not [0]"},
        {{{"target", "cam1"}, {"seconds", "61"}}, 400, std::nullopt, "not [61]"},
        {{{"target", "cam1"}, {"seconds", "-1"}}, 400, std::nullopt, "not [-1]"},
        {{{"target", "cam1"}, {"seconds", "+5"}}, 400, std::nullopt, "not [+5]"},
        {{{"target", "cam1"}, {"seconds", " 5"}}, 400, std::nullopt, "not [ 5]"},
        {{{"target", "cam1"}, {"seconds", "5s"}}, 400, std::nullopt, "not [5s]"},
        {{{"target", "cam1"}, {"seconds", "2.5"}}, 400, std::nullopt, "not [2.5]"},
        {{{"target", "cam1"}, {"seconds", ""}}, 400, std::nullopt, "not []"},
        {{{"target", "cam1"}, {"seconds", "4294967301"}}, 400, std::nullopt, "not [4294967301]"},
        {{{"target", "cam1"}, {"target", "cam2"}}, 400, std::nullopt, "once"},
        {{{"target", "cam1"}, {"seconds", "5"}, {"seconds", "6"}}, 400, std::nullopt, "once"},
    };
    SnapshotBoard board;
    for (const Case& c : cases) {
        // A fresh log for each row, so the call count below belongs to this request alone.
        ProbeLog probes;
        const MonitorEndpoints endpoints(board, probes.Function());
        const HttpResponse response = endpoints.Handle(Get("/probe", c.query));
        // Put together only to label a failure, as the rows share one path.
        std::string query;
        for (const auto& [name, value] : c.query) query += name + "=" + value + "&";
        EXPECT_EQ(response.status, c.status) << query;
        if (c.probed) {
            ASSERT_EQ(probes.calls.size(), 1u) << query;
            EXPECT_EQ(probes.calls[0], *c.probed) << query;
            EXPECT_EQ(response.body, "probed");
        } else {
            EXPECT_TRUE(probes.calls.empty()) << query;
            EXPECT_NE(response.body.find(c.message), std::string::npos) << query << ": " << response.body;
        }
    }

    // The target is a good one, so the 501 comes from the missing probe function and not from the
    // query check.
    const MonitorEndpoints withoutProbe(board, nullptr);
    EXPECT_EQ(withoutProbe.Handle(Get("/probe", {{"target", "cam1"}})).status, 501);
}

}  // namespace
