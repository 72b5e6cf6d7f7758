/*
 * Checks the text that MetricsText makes of stream and process snapshots, in the format Prometheus
 * scrapes. KnownStream fills a snapshot with fixed figures; most tests change the few that matter
 * to them, render the text and compare it whole, line by line or through SamplesOf. The figures of
 * KnownStream and Process, the names in kFamilies and kCauses and the literal text in
 * OneStreamExactly describe the same output, so a change to one of them can call for a change to
 * the others. The last test hands a large scrape to promtool, run as a child process.
 */
#include "monitor/MetricsText.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace {

/// The families a scrape holds, in order, as the monitor's users were promised them.
const std::vector<std::string> kFamilies = {
    "vidsonde_stream_up",
    "vidsonde_stream_packets_total",
    "vidsonde_stream_lost_packets_total",
    "vidsonde_stream_late_packets_total",
    "vidsonde_stream_duplicate_packets_total",
    "vidsonde_stream_frames_total",
    "vidsonde_stream_broken_frames_total",
    "vidsonde_stream_key_frames_total",
    "vidsonde_stream_bytes_total",
    "vidsonde_stream_decode_errors_total",
    "vidsonde_stream_kernel_drops_total",
    "vidsonde_stream_jitter_seconds",
    "vidsonde_stream_frame_interval_max_seconds",
    "vidsonde_stream_last_frame_age_seconds",
    "vidsonde_stream_fps",
    "vidsonde_stream_session_age_seconds",
    "vidsonde_stream_first_frame_seconds",
    "vidsonde_stream_clock_drift_ppm",
    "vidsonde_stream_down_seconds_total",
    "vidsonde_stream_timestamp_backward_total",
    "vidsonde_stream_timestamp_jumps_total",
    "vidsonde_stream_timestamp_repeats_total",
    "vidsonde_stream_out_of_order_frames_total",
    "vidsonde_stream_key_frame_interval_max_seconds",
    "vidsonde_stream_sender_reports_total",
    "vidsonde_stream_camera_clock_offset_seconds",
    "vidsonde_stream_camera_clock_drift_ppm",
    "vidsonde_stream_camera_clock_steps_total",
    "vidsonde_stream_frozen",
    "vidsonde_stream_frozen_seconds_total",
    "vidsonde_stream_reconnects_total",
    "vidsonde_stream_outages_total",
    "vidsonde_streams",
    "vidsonde_output_lines_dropped_total",
    "vidsonde_build_info",
};

// The values of the cause label, in the order OneStreamExactly expects them.
// EveryFamilyOnceWithItsSeriesTogether looks for each name once per stream and checks the number
// of samples against kOutageCauseCount. As long as this list has that many entries, the two checks
// together mean that no cause is missing and none goes by another name.
const char* const kCauses[] = {"unreachable", "login",  "refused",   "no_media", "no_frames",
                               "stalled",     "closed", "keepalive", "frozen"};

/// A stream with every figure known and each one different, so that a figure printed under the
/// wrong family shows.
StreamSnapshot KnownStream(const std::string& camera) {
    StreamSnapshot s;
    s.camera = camera;
    s.url = "rtsp://" + camera + "/live";
    // Labels of the target are printed after camera and url and, in the two families with causes,
    // before cause.
    s.labels = {{"site", "north"}};
    s.up = true;
    s.packets = 1000;
    s.lostPackets = 3;
    s.latePackets = 2;
    s.duplicatePackets = 1;
    s.frames = 250;
    s.brokenFrames = 4;
    s.keyFrames = 10;
    s.bytes = 123456;
    s.decodeErrors = 5;
    s.kernelDrops = 6;
    s.jitterSeconds = 0.0015;
    s.frameIntervalMaxSeconds = 0.08;
    s.lastFrameAgeSeconds = 0.04;
    s.fps = 25;
    s.sessionAgeSeconds = 3600.5;
    s.downSecondsTotal = 12.25;
    s.firstFrameSeconds = 0.75;
    // A drift may be negative, so a flag and not the sign tells whether it is known. Gauges such
    // as jitter and fps use a negative value for unknown instead.
    s.clockDriftKnown = true;
    s.clockDriftPpm = -12.5;
    // Only the causes named here are set. The others keep the zero of a new snapshot and are still
    // printed, each with the value 0, as the expected text in OneStreamExactly shows.
    s.reconnects[static_cast<size_t>(OutageCause::Closed)] = 2;
    s.outages[static_cast<size_t>(OutageCause::Unreachable)] = 1;
    s.outages[static_cast<size_t>(OutageCause::Closed)] = 2;
    s.timestampBackward = 2;
    s.timestampJumps = 1;
    s.timestampRepeats = 3;
    s.outOfOrderFrames = 80;
    s.keyFrameIntervalMaxSeconds = 4.04;
    s.senderReports = 12;
    s.cameraClockKnown = true;
    s.cameraClockOffsetSeconds = -0.25;
    s.cameraDriftKnown = true;
    s.cameraDriftPpm = 340;
    s.cameraClockSteps = 1;
    s.frozen = true;
    s.frozenSecondsTotal = 42.5;
    return s;
}

// The stream count comes from the caller and is not taken from a list, so the tests pass the
// number of snapshots they render. The 7 is what OneStreamExactly expects as dropped output lines.
ProcessSnapshot Process(uint64_t streams) { return {streams, 7, "0.1.0", "abc123"}; }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line ends, and the newline that closes the text adds no empty last line.
    // An empty line inside the text is kept as an empty string.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// The metric name of a sample line: up to the brace or the space.
std::string SampleName(const std::string& line) { return line.substr(0, line.find_first_of("{ ")); }

/// The value of a sample line: after the last space.
std::string SampleValue(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

/// The sample lines of one family whose labels contain `camera="name"`.
std::vector<std::string> SamplesOf(const std::string& text, const std::string& family, const std::string& camera) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(text)) {
        // The empty check comes first because line[0] is looked at next. The whole name is
        // compared, so vidsonde_stream_frozen does not pick up the samples of
        // vidsonde_stream_frozen_seconds_total.
        if (line.empty() || line[0] == '#' || SampleName(line) != family) continue;
        // The brace ties the match to the first label and the closing quote ties it to the whole
        // name: looking for "a" does not find a camera "ab", and exported_camera does not match at
        // all. The name is not escaped here, so it must hold no quote, backslash or line end.
        if (line.find("{camera=\"" + camera + "\"") != std::string::npos) found.push_back(line);
    }
    return found;
}

TEST(MetricsText, OneStreamExactly) {
    // The whole scrape is written out, which pins the help texts, the order of families and labels
    // and the number format. The raw string needs no escapes, and its last line break belongs to
    // the text.
    const std::string expected = R"(# HELP vidsonde_stream_up 1 while the stream delivers frames, 0 while it is down.
# TYPE vidsonde_stream_up gauge
vidsonde_stream_up{camera="cam1",url="rtsp://cam1/live",site="north"} 1
# HELP vidsonde_stream_packets_total Packets received.
# TYPE vidsonde_stream_packets_total counter
vidsonde_stream_packets_total{camera="cam1",url="rtsp://cam1/live",site="north"} 1000
# HELP vidsonde_stream_lost_packets_total Packets that never arrived, by their sequence numbers.
# TYPE vidsonde_stream_lost_packets_total counter
vidsonde_stream_lost_packets_total{camera="cam1",url="rtsp://cam1/live",site="north"} 3
# HELP vidsonde_stream_late_packets_total Packets that arrived after a later one.
# TYPE vidsonde_stream_late_packets_total counter
vidsonde_stream_late_packets_total{camera="cam1",url="rtsp://cam1/live",site="north"} 2
# HELP vidsonde_stream_duplicate_packets_total Packets that arrived more than once.
# TYPE vidsonde_stream_duplicate_packets_total counter
vidsonde_stream_duplicate_packets_total{camera="cam1",url="rtsp://cam1/live",site="north"} 1
# HELP vidsonde_stream_frames_total Frames completed.
# TYPE vidsonde_stream_frames_total counter
vidsonde_stream_frames_total{camera="cam1",url="rtsp://cam1/live",site="north"} 250
# HELP vidsonde_stream_broken_frames_total Frames with parts missing or damaged.
# TYPE vidsonde_stream_broken_frames_total counter
vidsonde_stream_broken_frames_total{camera="cam1",url="rtsp://cam1/live",site="north"} 4
# HELP vidsonde_stream_key_frames_total Key frames completed.
# TYPE vidsonde_stream_key_frames_total counter
vidsonde_stream_key_frames_total{camera="cam1",url="rtsp://cam1/live",site="north"} 10
# HELP vidsonde_stream_bytes_total Payload bytes received.
# TYPE vidsonde_stream_bytes_total counter
vidsonde_stream_bytes_total{camera="cam1",url="rtsp://cam1/live",site="north"} 123456
# HELP vidsonde_stream_decode_errors_total Errors the decoder reported.
# TYPE vidsonde_stream_decode_errors_total counter
vidsonde_stream_decode_errors_total{camera="cam1",url="rtsp://cam1/live",site="north"} 5
# HELP vidsonde_stream_kernel_drops_total Packets the kernel dropped before they were read (socket buffer full).
# TYPE vidsonde_stream_kernel_drops_total counter
vidsonde_stream_kernel_drops_total{camera="cam1",url="rtsp://cam1/live",site="north"} 6
# HELP vidsonde_stream_jitter_seconds Interarrival jitter of the RTP packets (RFC 3550).
# TYPE vidsonde_stream_jitter_seconds gauge
vidsonde_stream_jitter_seconds{camera="cam1",url="rtsp://cam1/live",site="north"} 0.0015
# HELP vidsonde_stream_frame_interval_max_seconds Longest time between two frames since the previous publication.
# TYPE vidsonde_stream_frame_interval_max_seconds gauge
vidsonde_stream_frame_interval_max_seconds{camera="cam1",url="rtsp://cam1/live",site="north"} 0.08
# HELP vidsonde_stream_last_frame_age_seconds Time since the last complete frame.
# TYPE vidsonde_stream_last_frame_age_seconds gauge
vidsonde_stream_last_frame_age_seconds{camera="cam1",url="rtsp://cam1/live",site="north"} 0.04
# HELP vidsonde_stream_fps Frames per second over the last 10 seconds.
# TYPE vidsonde_stream_fps gauge
vidsonde_stream_fps{camera="cam1",url="rtsp://cam1/live",site="north"} 25
# HELP vidsonde_stream_session_age_seconds Time since the current session was set up.
# TYPE vidsonde_stream_session_age_seconds gauge
vidsonde_stream_session_age_seconds{camera="cam1",url="rtsp://cam1/live",site="north"} 3600.5
# HELP vidsonde_stream_first_frame_seconds Time from connecting to the first frame of the current session.
# TYPE vidsonde_stream_first_frame_seconds gauge
vidsonde_stream_first_frame_seconds{camera="cam1",url="rtsp://cam1/live",site="north"} 0.75
# HELP vidsonde_stream_clock_drift_ppm Drift of the camera's media clock against the local clock, parts per million.
# TYPE vidsonde_stream_clock_drift_ppm gauge
vidsonde_stream_clock_drift_ppm{camera="cam1",url="rtsp://cam1/live",site="north"} -12.5
# HELP vidsonde_stream_down_seconds_total Time the stream spent down.
# TYPE vidsonde_stream_down_seconds_total counter
vidsonde_stream_down_seconds_total{camera="cam1",url="rtsp://cam1/live",site="north"} 12.25
# HELP vidsonde_stream_timestamp_backward_total Frames whose RTP timestamp went back (B-frames not counted).
# TYPE vidsonde_stream_timestamp_backward_total counter
vidsonde_stream_timestamp_backward_total{camera="cam1",url="rtsp://cam1/live",site="north"} 2
# HELP vidsonde_stream_timestamp_jumps_total Frames whose RTP timestamp leapt more than 4 frame intervals ahead.
# TYPE vidsonde_stream_timestamp_jumps_total counter
vidsonde_stream_timestamp_jumps_total{camera="cam1",url="rtsp://cam1/live",site="north"} 1
# HELP vidsonde_stream_timestamp_repeats_total Frames with the RTP timestamp of the frame before.
# TYPE vidsonde_stream_timestamp_repeats_total counter
vidsonde_stream_timestamp_repeats_total{camera="cam1",url="rtsp://cam1/live",site="north"} 3
# HELP vidsonde_stream_out_of_order_frames_total Frames sent before frames they follow in presentation order (B-frames).
# TYPE vidsonde_stream_out_of_order_frames_total counter
vidsonde_stream_out_of_order_frames_total{camera="cam1",url="rtsp://cam1/live",site="north"} 80
# HELP vidsonde_stream_key_frame_interval_max_seconds Longest time between two key frames, the current interval included.
# TYPE vidsonde_stream_key_frame_interval_max_seconds gauge
vidsonde_stream_key_frame_interval_max_seconds{camera="cam1",url="rtsp://cam1/live",site="north"} 4.04
# HELP vidsonde_stream_sender_reports_total RTCP sender reports of the camera.
# TYPE vidsonde_stream_sender_reports_total counter
vidsonde_stream_sender_reports_total{camera="cam1",url="rtsp://cam1/live",site="north"} 12
# HELP vidsonde_stream_camera_clock_offset_seconds The camera's wall clock minus ours at its latest sender report, the report's travel time included.
# TYPE vidsonde_stream_camera_clock_offset_seconds gauge
vidsonde_stream_camera_clock_offset_seconds{camera="cam1",url="rtsp://cam1/live",site="north"} -0.25
# HELP vidsonde_stream_camera_clock_drift_ppm Drift of the camera's wall clock (its sender reports) against ours, parts per million; positive when fast.
# TYPE vidsonde_stream_camera_clock_drift_ppm gauge
vidsonde_stream_camera_clock_drift_ppm{camera="cam1",url="rtsp://cam1/live",site="north"} 340
# HELP vidsonde_stream_camera_clock_steps_total Steps of the camera's wall clock against its media clock beyond 100 ms.
# TYPE vidsonde_stream_camera_clock_steps_total counter
vidsonde_stream_camera_clock_steps_total{camera="cam1",url="rtsp://cam1/live",site="north"} 1
# HELP vidsonde_stream_frozen 1 while the picture has not changed for the frozen-after time, else 0.
# TYPE vidsonde_stream_frozen gauge
vidsonde_stream_frozen{camera="cam1",url="rtsp://cam1/live",site="north"} 1
# HELP vidsonde_stream_frozen_seconds_total Time the picture spent frozen.
# TYPE vidsonde_stream_frozen_seconds_total counter
vidsonde_stream_frozen_seconds_total{camera="cam1",url="rtsp://cam1/live",site="north"} 42.5
# HELP vidsonde_stream_reconnects_total Connections made again, by the cause that ended the one before.
# TYPE vidsonde_stream_reconnects_total counter
vidsonde_stream_reconnects_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="unreachable"} 0
vidsonde_stream_reconnects_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="login"} 0
vidsonde_stream_reconnects_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="refused"} 0
vidsonde_stream_reconnects_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="no_media"} 0
vidsonde_stream_reconnects_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="no_frames"} 0
vidsonde_stream_reconnects_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="stalled"} 0
vidsonde_stream_reconnects_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="closed"} 2
vidsonde_stream_reconnects_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="keepalive"} 0
vidsonde_stream_reconnects_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="frozen"} 0
# HELP vidsonde_stream_outages_total Times the stream went down, by cause.
# TYPE vidsonde_stream_outages_total counter
vidsonde_stream_outages_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="unreachable"} 1
vidsonde_stream_outages_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="login"} 0
vidsonde_stream_outages_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="refused"} 0
vidsonde_stream_outages_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="no_media"} 0
vidsonde_stream_outages_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="no_frames"} 0
vidsonde_stream_outages_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="stalled"} 0
vidsonde_stream_outages_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="closed"} 2
vidsonde_stream_outages_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="keepalive"} 0
vidsonde_stream_outages_total{camera="cam1",url="rtsp://cam1/live",site="north",cause="frozen"} 0
# HELP vidsonde_streams Streams monitored.
# TYPE vidsonde_streams gauge
vidsonde_streams 1
# HELP vidsonde_output_lines_dropped_total Output lines dropped because their output could not keep up.
# TYPE vidsonde_output_lines_dropped_total counter
vidsonde_output_lines_dropped_total 7
# HELP vidsonde_build_info The version and revision vidsonde was built from; always 1.
# TYPE vidsonde_build_info gauge
vidsonde_build_info{version="0.1.0",revision="abc123"} 1
)";
    EXPECT_EQ(MetricsText({KnownStream("cam1")}, Process(1)), expected);
}

TEST(MetricsText, LabelValuesAreEscaped) {
    struct Case {
        const char* value;
        const char* quoted;
    };
    // Backslash, double quote and line feed are the three characters the text format escapes in a
    // label value; tab and carriage return pass as they are. Bytes that form no valid UTF-8 become
    // U+FFFD, one for each byte in these cases: the two bytes E2 82 of the cut sequence give two
    // of them.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"C:\\cams\\1", R"("C:\\cams\\1")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"two\nlines", R"("two\nlines")"},
        {"\\n is not a line end", R"("\\n is not a line end")"},
        {"tab\tand\rreturn stay", "\"tab\tand\rreturn stay\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},    // valid UTF-8 kept
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},                  // not UTF-8
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},            // sequence cut short
        {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong "/"
        {"", R"("")"},
    };
    for (const Case& c : cases) {
        std::string out;
        AppendLabelValue(out, c.value);
        EXPECT_EQ(out, c.quoted) << c.value;
    }

    // Every label of a series goes through it: camera, url, the target's labels, build info.
    StreamSnapshot s = KnownStream("a\"b");
    s.url = "rtsp://x/a\\b";
    s.labels = {{"room", "1\n2"}};
    ProcessSnapshot process = Process(1);
    process.revision = "r\"1";
    const std::string text = MetricsText({s}, process);
    EXPECT_NE(text.find(R"(vidsonde_stream_up{camera="a\"b",url="rtsp://x/a\\b",room="1\n2"} 1)"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(vidsonde_build_info{version="0.1.0",revision="r\"1"} 1)"), std::string::npos);
}

TEST(MetricsText, TargetLabelsNamedLikeOursAreRenamed) {
    StreamSnapshot s = KnownStream("cam1");
    // Here camera, cause and url would collide with labels the text adds itself, and a series must
    // not carry the same label name twice. They get the prefix exported_, while zone has no such
    // clash and keeps its name.
    s.labels = {{"camera", "door"}, {"cause", "x"}, {"url", "u"}, {"zone", "z"}};
    const std::string text = MetricsText({s}, Process(1));
    // The same labels are expected for both families below: cause is renamed even in
    // vidsonde_stream_up, which has no cause label of its own, so the target's labels read alike
    // in both.
    const std::string labels =
        R"(camera="cam1",url="rtsp://cam1/live",exported_camera="door",exported_cause="x",exported_url="u",zone="z")";
    EXPECT_NE(text.find("vidsonde_stream_up{" + labels + "} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vidsonde_stream_outages_total{" + labels + ",cause=\"closed\"} 2\n"), std::string::npos);
}

TEST(MetricsText, UnknownGaugesAreLeftOut) {
    struct Case {
        const char* family;
        std::function<void(StreamSnapshot&)> forget;
    };
    // For the gauges here that have no flag, a value below zero means unknown, -0.5 as well as -1.
    const Case cases[] = {
        {"vidsonde_stream_jitter_seconds", [](StreamSnapshot& s) { s.jitterSeconds = -1; }},
        {"vidsonde_stream_frame_interval_max_seconds", [](StreamSnapshot& s) { s.frameIntervalMaxSeconds = -1; }},
        {"vidsonde_stream_last_frame_age_seconds", [](StreamSnapshot& s) { s.lastFrameAgeSeconds = -1; }},
        {"vidsonde_stream_fps", [](StreamSnapshot& s) { s.fps = -1; }},
        {"vidsonde_stream_session_age_seconds", [](StreamSnapshot& s) { s.sessionAgeSeconds = -0.5; }},
        {"vidsonde_stream_first_frame_seconds", [](StreamSnapshot& s) { s.firstFrameSeconds = -1; }},
        // A drift is known or not by its flag: a negative drift is a figure like any other.
        {"vidsonde_stream_clock_drift_ppm", [](StreamSnapshot& s) { s.clockDriftKnown = false; }},
    };
    for (const Case& c : cases) {
        StreamSnapshot unknown = KnownStream("unknown");
        c.forget(unknown);
        StreamSnapshot zero = KnownStream("zero");
        // Zero is a figure, not the lack of one.
        zero.jitterSeconds = zero.frameIntervalMaxSeconds = zero.lastFrameAgeSeconds = zero.fps = 0;
        // clockDriftKnown is still true from KnownStream, so a drift of 0 has to be printed.
        zero.sessionAgeSeconds = zero.firstFrameSeconds = zero.clockDriftPpm = 0;
        // Both streams go into one scrape, so the gauge can be seen missing for one stream while
        // its family is still announced and holds the other.
        const std::string text = MetricsText({unknown, zero}, Process(2));
        EXPECT_TRUE(SamplesOf(text, c.family, "unknown").empty()) << c.family;
        const auto zeroSamples = SamplesOf(text, c.family, "zero");
        ASSERT_EQ(zeroSamples.size(), 1u) << c.family;
        EXPECT_EQ(SampleValue(zeroSamples[0]), "0") << c.family;
        EXPECT_NE(text.find("# TYPE " + std::string(c.family) + " gauge\n"), std::string::npos);
        // Only that family lost the stream: every other one still has it.
        for (const std::string& family : kFamilies) {
            // Families without a camera label are skipped. rfind at position 0 asks whether the
            // name starts with vidsonde_stream_, so vidsonde_streams, which has an s where the
            // last underscore would be, is left out too.
            if (family == c.family || family.rfind("vidsonde_stream_", 0) != 0) continue;
            EXPECT_FALSE(SamplesOf(text, family, "unknown").empty()) << c.family << " took " << family;
        }
    }
}

TEST(MetricsText, EveryFamilyOnceWithItsSeriesTogether) {
    std::vector<StreamSnapshot> streams = {KnownStream("a"), KnownStream("b"), KnownStream("c")};
    streams[1].up = false;
    // An unknown fps costs this stream its sample, so three streams give 2 samples of
    // vidsonde_stream_fps. Being down costs it nothing: the count of vidsonde_stream_up stays at
    // 3.
    streams[1].fps = -1;
    streams[2].labels.clear();
    // The second list is empty: every family must still be announced by HELP and TYPE, with no
    // samples of a stream.
    for (const auto& list : {streams, std::vector<StreamSnapshot>{}}) {
        const std::string text = MetricsText(list, Process(list.size()));
        std::vector<std::string> helps;
        std::map<std::string, int> types;
        std::string current;
        std::map<std::string, int> samples;
        for (const std::string& line : Lines(text)) {
            if (line.rfind("# HELP ", 0) == 0) {
                current = line.substr(7, line.find(' ', 7) - 7);
                helps.push_back(current);
            } else if (line.rfind("# TYPE ", 0) == 0) {
                // TYPE comes right after the HELP of the same family.
                EXPECT_EQ(line.substr(7, line.find(' ', 7) - 7), current);
                ++types[current];
            } else {
                // A sample belongs to the family announced last: none is split off from it.
                EXPECT_EQ(SampleName(line), current) << line;
                ++samples[SampleName(line)];
            }
        }
        // Compares order and number at once: a family that is missing, announced twice or out of
        // place makes the vectors differ.
        EXPECT_EQ(helps, kFamilies);
        // operator[] adds a missing family with 0, so its absence shows as 0 instead of 1.
        for (const std::string& family : kFamilies) EXPECT_EQ(types[family], 1) << family;
        const int n = static_cast<int>(list.size());
        EXPECT_EQ(samples["vidsonde_stream_up"], n);
        EXPECT_EQ(samples["vidsonde_stream_fps"], n == 0 ? 0 : n - 1);
        // Each stream has one series for each cause, zero counts included: 9 causes and 3 streams
        // give 27.
        EXPECT_EQ(samples["vidsonde_stream_reconnects_total"], kOutageCauseCount * n);
        EXPECT_EQ(samples["vidsonde_stream_outages_total"], kOutageCauseCount * n);
        EXPECT_EQ(samples["vidsonde_build_info"], 1);
        for (const auto& stream : list) {
            for (const char* cause : kCauses) {
                int found = 0;
                for (const std::string& line : SamplesOf(text, "vidsonde_stream_outages_total", stream.camera)) {
                    // The comparison adds 1 for a match and 0 otherwise. The brace at the end of
                    // the pattern asks for cause to be the last label, after those of the target.
                    found += line.find(",cause=\"" + std::string(cause) + "\"}") != std::string::npos;
                }
                EXPECT_EQ(found, 1) << stream.camera << " " << cause;
            }
        }
    }
}

TEST(MetricsText, SampleValuesReadBackExactly) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; the literal is already rounded to
    // 9007199254740992, and that is the value to read back. 1.0 / 3 needs at least 16 significant
    // digits, so the six that streams and printf give by default would fail, and 4.9e-324 is the
    // smallest double above zero.
    const double values[] = {0,
                             1,
                             -12.5,
                             0.1,
                             1.0 / 3,
                             2.5e-7,
                             123456.789,
                             1e300,
                             4.9e-324,
                             9007199254740993.0,
                             std::numeric_limits<double>::max()};
    for (double value : values) {
        std::string text;
        AppendSampleValue(text, value);
        EXPECT_EQ(text.find(','), std::string::npos) << text;
        // Exact equality, not nearness: the text must carry enough digits to lead strtod back to
        // the same double.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
    // Compared as text, since NaN is not equal to itself and the check above would fail for it.
    // The text format spells positive infinity with its plus sign.
    const std::pair<double, const char*> special[] = {
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& [value, expected] : special) {
        std::string text;
        AppendSampleValue(text, value);
        EXPECT_EQ(text, expected);
    }
    // Counters are integers in full, not rounded through a double.
    StreamSnapshot s = KnownStream("big");
    // 2^64 - 1, the largest 64-bit count. Through a double it would round to 18446744073709551616,
    // and the last digit would show it.
    s.bytes = 18446744073709551615u;
    const auto samples = SamplesOf(MetricsText({s}, Process(1)), "vidsonde_stream_bytes_total", "big");
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(SampleValue(samples[0]), "18446744073709551615");
}

/// Runs promtool's checker on `text`; returns its exit status and output.
std::pair<int, std::string> PromtoolCheck(const std::string& text) {
    // mkstemp writes the chosen name over the six X, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/vidsonde-metrics-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {-1, "mkstemp failed"};
    // Only the new, unique name is needed; the stream below opens the file again by that name.
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child starts to read it.
    std::ofstream(path, std::ios::binary) << text;
    // The shell is there for the redirection, as promtool reads the metrics from standard input.
    // exec puts promtool in the shell's place, so the status waited for is its own.
    ChildProcess promtool({"/bin/sh", "-c", std::string("exec /usr/bin/promtool check metrics < ") + path});
    const int status = promtool.Wait(std::chrono::seconds(60));
    std::string output = promtool.Output();
    // Removed only after the wait, since the shell opens the file by its name.
    unlink(path);
    return {status, output};
}

TEST(MetricsText, ScrapeOfHundredStreamsPassesPromtool) {
    ASSERT_EQ(access("/usr/bin/promtool", X_OK), 0) << "promtool missing: tools/deps.sh installs prometheus";
    // First a text promtool must refuse, so that a pass below means it read the text.
    const auto refused = PromtoolCheck("# TYPE x counter\nx{a=\"1} 2\n");
    EXPECT_NE(refused.first, 0) << refused.second;

    std::vector<StreamSnapshot> streams;
    for (int i = 0; i < 100; ++i) {
        // The last part is i itself, so the camera names are distinct and no two streams give the
        // same series: i = 37 gives 10.0.3.37.
        StreamSnapshot s = KnownStream("10.0." + std::to_string(i / 10) + "." + std::to_string(i));
        s.url = "rtsp://admin:***@" + s.camera + "/Streaming/Channels/" + std::to_string(i) + "?a=1&b=\"2\"";
        // Together the labels bring quotes, a backslash, a line feed, a broken byte and valid
        // UTF-8 into the scrape, and the different divisors mix them: i = 1 takes the north wing
        // with the line break, i = 6 takes south with the bad byte.
        s.labels = {{"building", i % 2 ? "north \"wing\"" : "south\\east"},
                    {"floor", std::to_string(i % 7)},
                    {"note", i % 3 ? "line\nbreak" : "bad \xFF byte"},
                    {"zone", "caf\xC3\xA9"}};
        // From here on the streams differ in state: every fifth is down, every fourth has no frame
        // age and every sixth no drift, so some families hold fewer samples than there are
        // streams. For i = 0 all three apply.
        s.up = i % 5 != 0;
        if (i % 4 == 0) s.lastFrameAgeSeconds = -1;
        if (i % 6 == 0) s.clockDriftKnown = false;
        // Quotients such as 25 / 3 for i = 2 bring long fractions, and each i divisible by 9
        // carries NaN instead of a number.
        s.fps = i % 9 ? 25.0 / (i + 1) : std::nan("");
        // The remainder keeps the index inside the array: with nine causes, i = 10 sets outage
        // entry 1 to 10 and, on the next line, reconnect entry 13 % 9 = 4 to 20. Entries not
        // touched keep the figures of KnownStream.
        s.outages[i % kOutageCauseCount] = i;
        s.reconnects[(i + 3) % kOutageCauseCount] = 2 * i;
        streams.push_back(s);
    }
    const auto [status, output] = PromtoolCheck(MetricsText(streams, Process(100)));
    EXPECT_EQ(status, 0) << output;
    // promtool can also print complaints about metric names or help texts, so the output has to be
    // empty as well as the status 0.
    EXPECT_EQ(output, "");
}

}  // namespace
