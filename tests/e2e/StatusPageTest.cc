// The monitor's status page in a real browser: headless Chromium loads it, its script reads
// /streams, and the rows of the rendered DOM are read back. Once from the HTTP server in this
// process with a made-up /streams, once from vidsonde itself watching test cameras, two of them
// stopped. With VIDSONDE_SCREENSHOT=FILE the real run also saves a picture of the page (for the
// README).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/JsonWriter.h"
#include "monitor/HttpServer.h"
#include "monitor/MonitorEndpoints.h"
#include "monitor/SnapshotBoard.h"
#include "support/CameraFleet.h"
#include "support/ChildProcess.h"
#include "support/FlatJson.h"
#include "support/MonitorRun.h"
#include "support/RunOutput.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr auto kBrowserTimeout = 90s;

/// One made-up stream: what /streams says about it and what the page must show.
struct MadeUp {
    std::string camera;
    bool up;
    const char* cause;  // null while up
    int status;         // RTSP status of a refusal, 0 for none
    uint64_t lost;
};

StreamSnapshot Snapshot(const MadeUp& m, double nowUnix) {
    JsonWriter json;
    json.BeginObject()
        .Field("host", m.camera)
        .Field("url", "rtsp://" + m.camera + "/live")
        .Field("lost", m.lost)
        .Field("jitter_ms", m.up ? 1.25 : 0.0)
        .Field("fps", m.up ? 25.0 : 0.0)
        .Field("bitrate_kbps", m.up ? 2048.0 : 0.0);
    json.Key("monitor").BeginObject().Field("up", m.up).Field("since_unix", nowUnix - 300);
    json.Key("cause");
    m.cause != nullptr ? json.String(m.cause) : json.Null();
    json.Key("status");
    m.status != 0 ? json.Integer(m.status) : json.Null();
    json.Field("fps", m.up ? 24.9 : 0.0).Field("reconnects", m.up ? 0 : 3);
    json.Key("last_frame_age_s");
    m.up ? json.Number(0.04) : json.Null();
    json.Field("outages", m.up ? 0 : 1).Field("down_s", m.up ? 0.0 : 300.0);
    json.Key("break_ages_s").BeginArray().EndArray();
    json.EndObject().EndObject();

    StreamSnapshot s;
    s.camera = m.camera;
    s.url = "rtsp://" + m.camera + "/live";
    s.up = m.up;
    s.lostPackets = m.lost;
    s.json = json.Text();
    return s;
}

/// The text a serializer writes for an attribute value or text content.
std::string Unescape(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, std::string(entity).size(), character);
        }
    }
    return text;
}

/// `text` as one word for /bin/sh.
std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct Row {
    std::map<std::string, std::string> attributes;
    std::vector<std::string> cells;
};

/// The rows of the stream table as the browser serialized them.
std::vector<Row> TableRows(const std::string& dom) {
    std::vector<Row> rows;
    const size_t body = dom.find("<tbody>");
    const size_t end = dom.find("</tbody>", body);
    if (body == std::string::npos || end == std::string::npos) return rows;
    const std::string table = dom.substr(body, end - body);
    static const std::regex row(R"(<tr([^>]*)>(.*?)</tr>)");
    static const std::regex attribute(R"(([a-z-]+)="([^"]*)\")");
    static const std::regex cell(R"(<td[^>]*>([^<]*)</td>)");
    for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator(); ++r) {
        Row parsed;
        const std::string head = (*r)[1];
        for (auto a = std::sregex_iterator(head.begin(), head.end(), attribute); a != std::sregex_iterator(); ++a) {
            parsed.attributes[(*a)[1]] = Unescape((*a)[2]);
        }
        const std::string cells = (*r)[2];
        for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell); c != std::sregex_iterator(); ++c) {
            parsed.cells.push_back(Unescape((*c)[1]));
        }
        rows.push_back(std::move(parsed));
    }
    return rows;
}

class StatusPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (tools/deps.sh installs it)";
        char pattern[] = "/tmp/vidsonde-page-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }
    void TearDown() override {
        if (!directory.empty()) std::filesystem::remove_all(directory);
    }

    /// Runs the browser on the page; its standard output (the DOM with --dump-dom). Standard
    /// error, Chromium's chatter, goes to a file that a failure shows. The page runs on virtual
    /// time, `virtualMs` of it passing in an instant: the times it shows run ahead by as much.
    std::string Browse(const std::string& url, const std::vector<std::string>& what, int virtualMs = 5000) {
        std::string command = std::string("exec ") + kChromium +
                              " --headless=new --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                              Quoted(directory + "/profile") + " --virtual-time-budget=" + std::to_string(virtualMs);
        for (const std::string& argument : what) command += " " + Quoted(argument);
        command += " " + Quoted(url) + " 2>" + Quoted(directory + "/chromium.log");
        ChildProcess browser({"/bin/sh", "-c", command});
        const int status = browser.Wait(kBrowserTimeout);
        EXPECT_EQ(status, 0) << (status < 0 ? "chromium timed out" : "chromium failed") << "; its log:\n" << Log();
        return browser.Output();
    }

    std::string Log() const {
        std::ifstream file(directory + "/chromium.log");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    }

    std::string directory;
};

TEST_F(StatusPage, ShowsDownStreamsFirstInRedWithTheirCause) {
    const std::vector<MadeUp> streams = {
        {"cam01", true, nullptr, 0, 1},        {"cam02", true, nullptr, 0, 2}, {"cam03", false, "unreachable", 0, 3},
        {"cam04", true, nullptr, 0, 4},        {"cam05", true, nullptr, 0, 5}, {"cam06", true, nullptr, 0, 6},
        {"cam<b>07</b>", true, nullptr, 0, 7},  // markup in a name stays text
        {"cam08", false, "login", 401, 8},     {"cam09", true, nullptr, 0, 9}, {"cam10", true, nullptr, 0, 10},
    };
    const double nowUnix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<StreamSnapshot> snapshots;
    for (const MadeUp& m : streams) snapshots.push_back(Snapshot(m, nowUnix));
    SnapshotBoard board;
    board.Publish(std::move(snapshots), {streams.size(), 0, "0.1.0", "test"});
    board.SetRunning(true);
    const MonitorEndpoints endpoints(board, nullptr);
    std::string error;
    const auto server = HttpServer::Start("127.0.0.1", 0, endpoints.Handler(), {}, error);
    ASSERT_NE(server, nullptr) << error;
    const std::string url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/";

    const std::string dom = Browse(url, {"--dump-dom"});
    const std::vector<Row> rows = TableRows(dom);
    ASSERT_EQ(rows.size(), streams.size()) << dom;

    std::map<std::string, const MadeUp*> byCamera;
    for (const MadeUp& m : streams) byCamera[m.camera] = &m;
    int up = 0;
    int down = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string camera = row.attributes.count("data-camera") ? row.attributes.at("data-camera") : "";
        ASSERT_TRUE(byCamera.count(camera)) << "row " << i << " names [" << camera << "]";
        const MadeUp& m = *byCamera[camera];
        ASSERT_EQ(row.cells.size(), 8u) << camera;
        // Were a name made markup, its cell would not be plain text and would not read back.
        EXPECT_EQ(row.cells[0], m.camera);
        EXPECT_EQ(row.cells[3], std::to_string(m.lost)) << camera;  // the lost column
        EXPECT_EQ(row.attributes.at("data-state"), m.up ? "up" : "down") << camera;
        if (m.up) {
            ++up;
            EXPECT_EQ(row.attributes.at("data-cause"), "") << camera;
            EXPECT_EQ(row.attributes.count("class"), 0u) << camera;
            EXPECT_EQ(row.cells[1].rfind("up ", 0), 0u) << row.cells[1];
        } else {
            ++down;
            // Down rows come first, whatever their names.
            EXPECT_LT(i, 2u) << camera << " is down but shown in row " << i;
            EXPECT_EQ(row.attributes.at("data-cause"), m.cause) << camera;
            EXPECT_EQ(row.attributes.count("class") ? row.attributes.at("class") : "", "down") << camera;
            EXPECT_NE(row.cells[1].find(m.cause), std::string::npos) << row.cells[1];
            if (m.status != 0) {
                EXPECT_NE(row.cells[1].find(std::to_string(m.status)), std::string::npos) << row.cells[1];
            }
        }
    }
    EXPECT_EQ(up, 8);
    EXPECT_EQ(down, 2);
    EXPECT_NE(dom.find(">10 streams, 2 down<"), std::string::npos);
}

/// Each stream of /streams by its camera; empty when the answer is not a list of objects.
std::map<std::string, nlohmann::json> StreamsByCamera(MonitorRun& run) {
    std::map<std::string, nlohmann::json> streams;
    const FetchResult answer = run.Get("/streams");
    if (answer.code != CURLE_OK || answer.status != 200) return streams;
    const nlohmann::json list = nlohmann::json::parse(answer.body, nullptr, false);
    if (!list.is_array()) return streams;
    for (const nlohmann::json& stream : list)
        if (stream.is_object() && stream.contains("host") && stream["host"].is_string())
            streams[stream["host"].get<std::string>()] = stream;
    return streams;
}

/// Whether /streams lists exactly `cameras`, with those of `down` down and the others up.
bool StreamsAre(const std::map<std::string, nlohmann::json>& streams, const std::set<std::string>& cameras,
                const std::set<std::string>& down) {
    if (streams.size() != cameras.size()) return false;
    for (const std::string& camera : cameras) {
        const auto found = streams.find(camera);
        if (found == streams.end()) return false;
        const auto monitor = found->second.find("monitor");
        if (monitor == found->second.end() || !monitor->is_object()) return false;
        const auto up = monitor->find("up");
        if (up == monitor->end() || !up->is_boolean() || up->get<bool>() == (down.count(camera) > 0)) return false;
    }
    return true;
}

double UnixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

TEST_F(StatusPage, RealRunShowsStoppedCamerasDownAsUnreachable) {
    constexpr int kCameras = 10;
    constexpr auto kStateTimeout = 40s;
    constexpr double kDownAfter = 2;
    // The figures are looked at once a second; a busy machine may hold a frame or a look back.
    constexpr double kPollSeconds = 1;
    constexpr double kClockSlack = 1.5;
    // The event's times are rounded to the millisecond each.
    constexpr double kRounding = 0.002;
    CameraFleet fleet(71, kCameras);
    std::set<std::string> cameras;
    for (size_t i = 0; i < fleet.Size(); ++i) cameras.insert(fleet.Address(i));
    const std::string last = fleet.Address(kCameras - 1);
    const std::string events = directory + "/events.jsonl";
    MonitorRun run({"--down-after", std::to_string(kDownAfter), "-x", std::to_string(fleet.Port()), "-r", "160x120",
                    "-f", "5", "--json", events, fleet.Address(0) + "-" + last.substr(last.rfind('.') + 1)});
    ASSERT_TRUE(run.Serving()) << run.Output();
    std::map<std::string, nlohmann::json> streams;
    const auto waitFor = [&](const std::set<std::string>& down) {
        return WaitFor(
            [&] {
                run.Output();  // drained, so that the run never waits on a full pipe
                streams = StreamsByCamera(run);
                return StreamsAre(streams, cameras, down);
            },
            kStateTimeout);
    };
    ASSERT_TRUE(waitFor({})) << nlohmann::json(streams).dump() << run.Output();

    // Gone at once, as a camera that loses its power: its address refuses every connection.
    const std::set<std::string> stopped = {fleet.Address(2), fleet.Address(6)};
    const double killedFrom = UnixNow();
    fleet.Camera(2).Stop(SIGKILL);
    fleet.Camera(6).Stop(SIGKILL);
    const double killedUntil = UnixNow();
    ASSERT_TRUE(waitFor(stopped)) << nlohmann::json(streams).dump() << run.Output();
    for (const std::string& camera : stopped) {
        const nlohmann::json& monitor = streams[camera]["monitor"];
        EXPECT_EQ(monitor.value("cause", nlohmann::json()), "unreachable") << streams[camera].dump();
        // Down since it was found down: --down-after after the camera's last frame.
        const double since = monitor.value("since_unix", 0.0);
        EXPECT_GE(since, killedFrom + kDownAfter - kClockSlack) << streams[camera].dump();
        EXPECT_LE(since, killedUntil + kDownAfter + kPollSeconds + kClockSlack) << streams[camera].dump();
    }

    const std::string dom = Browse(run.Url("/"), {"--dump-dom"});
    const std::vector<Row> rows = TableRows(dom);
    ASSERT_EQ(rows.size(), cameras.size()) << dom;
    std::set<std::string> shown;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string camera = row.attributes.count("data-camera") ? row.attributes.at("data-camera") : "";
        SCOPED_TRACE("row " + std::to_string(i) + ", camera " + camera);
        ASSERT_TRUE(cameras.count(camera));
        EXPECT_TRUE(shown.insert(camera).second) << "shown twice";
        ASSERT_EQ(row.cells.size(), 8u);
        EXPECT_EQ(row.cells[0], camera);
        // Loopback TCP from a camera that drops nothing: a loss would be a counting fault.
        EXPECT_EQ(row.cells[3], "0");
        if (stopped.count(camera)) {
            EXPECT_LT(i, stopped.size()) << "down, but not among the first rows";
            EXPECT_EQ(row.attributes.at("data-state"), "down");
            EXPECT_EQ(row.attributes.at("data-cause"), "unreachable");
            EXPECT_EQ(row.attributes.count("class") ? row.attributes.at("class") : "", "down");
            EXPECT_NE(row.cells[1].find("(unreachable)"), std::string::npos) << row.cells[1];
        } else {
            EXPECT_EQ(row.attributes.at("data-state"), "up");
            EXPECT_EQ(row.attributes.at("data-cause"), "");
            EXPECT_EQ(row.cells[1].rfind("up ", 0), 0u) << row.cells[1];
        }
    }
    EXPECT_NE(dom.find(">10 streams, 2 down<"), std::string::npos);

    if (const char* shot = std::getenv("VIDSONDE_SCREENSHOT"); shot != nullptr && *shot != '\0') {
        const std::string file = std::filesystem::absolute(shot).string();
        std::filesystem::remove(file);
        // Less virtual time than the page's refresh: the picture shows the times of one answer.
        Browse(run.Url("/"), {"--window-size=1200,500", "--screenshot=" + file}, 1000);
        EXPECT_GT(std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0, 1000u) << file;
    }

    // The outages as the run told them: one down event each, for the stopped cameras only.
    EXPECT_EQ(run.Stop(), 0) << run.Output();
    std::set<std::string> told;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) {
        if (JsonMember(line, "type") != "event") continue;
        EXPECT_EQ(JsonMember(line, "event"), "down") << line;
        EXPECT_EQ(JsonMember(line, "cause"), "unreachable") << line;
        // Counted from the last frame, which came about when the camera was killed.
        const double since = JsonNumber(line, "since_unix").value_or(0);
        const double at = JsonNumber(line, "time_unix").value_or(0);
        EXPECT_GE(since, killedFrom - kClockSlack) << line;
        EXPECT_LE(since, killedUntil + kClockSlack) << line;
        EXPECT_GE(at - since, kDownAfter - kRounding) << line;
        EXPECT_LE(at - since, kDownAfter + kPollSeconds + kClockSlack) << line;
        EXPECT_NEAR(JsonNumber(line, "duration_s").value_or(0), at - since, kRounding) << line;
        EXPECT_TRUE(told.insert(JsonMember(line, "host").value_or("")).second) << line;
    }
    EXPECT_EQ(told, stopped);
    EXPECT_EQ(Count(run.Output(), ": down, no frame for "), 2) << run.Output();
}

}  // namespace
