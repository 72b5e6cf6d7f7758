#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/JsonReport.h"

namespace {

StreamRecord Record() {
    StreamRecord record;
    record.job = 4;
    record.host = "10.0.0.7";
    record.url = "rtsp://root:***@10.0.0.7/x?\"q\"";
    record.transport = "udp";
    record.codec = "h264";
    record.picture = PictureSize{1920, 1080};
    StreamStatistics& s = record.statistics;
    s.start = {100, 0};
    s.stop = {110, 0};
    s.packets = 990;
    s.lostPackets = 10;
    s.latePackets = 3;
    s.duplicatePackets = 2;
    s.frames = 250;
    s.brokenFrames = 1;
    s.keyFrames = 10;
    s.decodeErrors = 1;
    s.bytes = 1250000;
    s.kernelDrops = 5;
    s.sequenceSeen = true;
    s.firstSequence = 65000;
    s.extendedHighestSequence = 65536 + 1534;
    s.sequenceRestarts = 1;
    s.jitterMs = 1.23456;
    s.firstFrameUs = 180500;
    s.firstKeyFrameUs = 900250;
    s.largestFrameGapUs = 120000;
    s.clockDriftKnown = true;
    s.clockDriftPpm = -12.5;
    record.retries = 1;
    record.errors = {{7, 0, SessionError::Action::Retry}, {0, 401, SessionError::Action::Stopped}};
    record.restarts = {{2500000, "curl 7"}, {7250500, "watchdog"}};
    record.rtsp = {12345, 2000, -1};
    s.strayPackets = 6;
    DiagnosticsRecord& d = record.diagnostics;
    d.normalSteps = 240;
    d.backwardSteps = 2;
    d.forwardJumps = 1;
    d.outOfOrder = 5;
    d.worstBackwardMs = 1200.4;
    d.worstForwardMs = 2040;
    d.declaredFps = 30;
    d.declaredBy = "sdp";
    d.timestampFps = 25;
    d.arrivalFps = 24.9876;
    d.frames = 250;
    d.keyFrames = 10;
    d.meanGopFrames = 25;
    d.maxGopFrames = 26;
    d.meanGopSeconds = 1;
    d.maxGopSeconds = 1.04;
    d.parameterChanges = 1;
    d.changes = {{1800000000.5, PictureSize{640, 480}, PictureSize{1920, 1080}, 66, 100}};
    d.reportsExpected = true;
    d.senderReports = 3;
    d.firstReportSeconds = 2.5;
    d.meanReportIntervalSeconds = 5;
    d.clockOffsetMs = -0.25;
    d.rtpDriftPpm = 12.5;
    d.clockSteps = 1;
    d.steps = {{1800000001, 2100}};
    d.frozenPeriods = 1;
    d.frozenSeconds = 12.5;
    d.longestFrozenSeconds = 12.5;
    return record;
}

// The whole stream line, byte for byte: names, units and the order scripts see.
TEST(JsonReportTest, StreamLineGolden) {
    EXPECT_EQ(
        JsonReport::StreamLine(Record(), timespec{200, 0}),
        R"({"schema":1,"type":"stream","job":4,"host":"10.0.0.7","url":"rtsp://root:***@10.0.0.7/x?\"q\"",)"
        R"("transport":"udp","codec":"h264","width":1920,"height":1080,"elapsed_s":10,"packets":990,"lost":10,)"
        R"("late":3,"duplicates":2,"stray":6,"frames":250,"broken_frames":1,"key_frames":10,"decode_errors":1,)"
        R"("bytes":1250000,"kernel_drops":5,"fps":25,"bitrate_kbps":1000,"loss_percent":1,)"
        R"("first_sequence":65000,"highest_sequence":67070,"sequence_restarts":1,"jitter_ms":1.235,)"
        R"("first_frame_ms":180.5,"first_key_frame_ms":900.25,"rtsp_describe_ms":12.345,"rtsp_setup_ms":2,)"
        R"("rtsp_play_ms":null,"largest_gap_ms":120,"clock_drift_ppm":-12.5,)"
        R"("retries":1,"errors":[{"curl_code":7,"status":null,"action":"retry"},)"
        R"({"curl_code":0,"status":401,"action":"stopped"}],)"
        R"("restarts":[{"at_ms":2500,"cause":"curl 7"},{"at_ms":7250.5,"cause":"watchdog"}],)"
        R"("timestamps":{"normal":240,"zero":0,"backward":2,"forward_jumps":1,"out_of_order":5,)"
        R"("worst_backward_ms":1200.4,"worst_forward_ms":2040,"declared_fps":30,"declared_by":"sdp",)"
        R"("timestamp_fps":25,"arrival_fps":24.988},)"
        R"("gop":{"interval_frames_mean":25,"interval_frames_max":26,"interval_s_mean":1,"interval_s_max":1.04,)"
        R"("parameter_changes":1,"changes":[{"time_unix":1800000000.5,"from":"640x480","to":"1920x1080",)"
        R"("profile_from":66,"profile_to":100}]},)"
        R"("camera_clock":{"sender_reports":3,"first_report_s":2.5,"report_interval_s":5,"offset_ms":-0.25,)"
        R"("drift_ppm":null,"rtp_drift_ppm":12.5,"steps":1,"step_list":[{"time_unix":1800000001,"size_ms":2100}]},)"
        R"("frozen":{"periods":1,"seconds":12.5,"longest_s":12.5}})");
}

TEST(JsonReportTest, ClockStepAndFrozenEventLines) {
    StreamRecord record;
    record.job = 2;
    record.host = "10.0.0.9";
    record.url = "rtsp://10.0.0.9/x";
    EXPECT_EQ(JsonReport::ClockStepLine(record, 1800000000.25, -2100.5),
              R"({"schema":1,"type":"event","job":2,"host":"10.0.0.9","url":"rtsp://10.0.0.9/x",)"
              R"("event":"clock_step","time_unix":1800000000.25,"size_ms":-2100.5})");
    const FrozenPicture::Event frozen{true, {112, 0}, {100, 500000000}, 11.5};
    EXPECT_EQ(
        JsonReport::FrozenLine(record, frozen, timespec{1800000000, 0}),
        R"({"schema":1,"type":"event","job":2,"host":"10.0.0.9","url":"rtsp://10.0.0.9/x",)"
        R"("event":"frozen","state":"start","time_unix":1800000112,"since_unix":1800000100.5,"duration_s":11.5})");
}

TEST(JsonReportTest, UnknownFiguresAreNull) {
    StreamRecord record;
    record.host = "10.0.0.8";
    record.url = "rtsp://10.0.0.8/x";
    record.transport = "tcp";
    record.statistics.start = {100, 0};
    const std::string line = JsonReport::StreamLine(record, timespec{100, 0});
    for (const char* field :
         {R"("codec":null)", R"("width":null)", R"("height":null)", R"("first_sequence":null)",
          R"("highest_sequence":null)", R"("first_frame_ms":null)", R"("first_key_frame_ms":null)",
          R"("clock_drift_ppm":null)", R"("rtsp_describe_ms":null)", R"("restarts":[])", R"("fps":0)",
          R"("loss_percent":0)", R"("errors":[])", R"("declared_fps":null)", R"("declared_by":null)",
          R"("interval_s_max":null)", R"("offset_ms":null)", R"("drift_ppm":null)", R"("first_report_s":null)"}) {
        EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Between(const std::string& line, const std::string& from, const std::string& to) {
    const size_t start = line.find(from);
    if (start == std::string::npos) return "<missing " + from + ">";
    const size_t end = line.find(to, start + from.size());
    return line.substr(start + from.size(), end - start - from.size());
}

TEST(JsonReportTest, IntervalsCountTheirOwnSliceAndTotals) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    JsonReport report(out, timespec{99, 0});

    StreamRecord record = Record();
    record.statistics.stop = {};
    StreamStatistics& s = record.statistics;
    s = StreamStatistics{};
    s.start = {100, 0};
    s.packets = 100;
    s.frames = 25;
    s.bytes = 125000;
    report.WriteInterval(record, timespec{101, 0});  // the first reaches back to the start
    s.packets = 150;
    s.lostPackets = 50;
    s.frames = 40;
    s.bytes = 375000;
    report.WriteInterval(record, timespec{103, 0});
    // The rates began at the job's first frame, the 41st: the interval's rates reach back to
    // it, its counts to the line before.
    s.start = {103, 500000000};
    s.framesBeforeStart = 41;
    s.packets = 160;
    s.frames = 46;
    report.WriteInterval(record, timespec{104, 0});
    // A parser made afresh counts from nothing: the counts reach back to its start.
    s = StreamStatistics{};
    s.start = {104, 0};
    s.packets = 7;
    s.frames = 3;
    report.WriteInterval(record, timespec{105, 0});
    std::fclose(out);
    const std::vector<std::string> lines = Lines(std::string(buffer, size));
    std::free(buffer);
    ASSERT_EQ(lines.size(), 4u);

    EXPECT_EQ(lines[0].substr(0, 44), R"({"schema":1,"type":"interval","job":4,"host")");
    EXPECT_EQ(Between(lines[0], R"("time_s":)", ","), "2");
    EXPECT_EQ(Between(lines[0], R"("interval_s":)", ","), "1");
    EXPECT_EQ(Between(lines[0], R"("packets":)", ","), "100");
    EXPECT_EQ(Between(lines[0], R"("fps":)", ","), "25");
    EXPECT_EQ(Between(lines[0], R"("bitrate_kbps":)", ","), "1000");

    EXPECT_EQ(Between(lines[1], R"("interval_s":)", ","), "2");
    EXPECT_EQ(Between(lines[1], R"("packets":)", ","), "50");
    EXPECT_EQ(Between(lines[1], R"("lost":)", ","), "50");
    EXPECT_EQ(Between(lines[1], R"("frames":)", ","), "15");
    EXPECT_EQ(Between(lines[1], R"("fps":)", ","), "7.5");
    EXPECT_EQ(Between(lines[1], R"("bitrate_kbps":)", ","), "1000");
    EXPECT_EQ(Between(lines[1], R"("loss_percent":)", ","), "50");
    const std::string total = Between(lines[1], R"("total":{)", "}");
    EXPECT_EQ(Between(total, R"("elapsed_s":)", ","), "3");
    EXPECT_EQ(Between(total, R"("packets":)", ","), "150");
    EXPECT_EQ(Between(total, R"("frames":)", ","), "40");
    EXPECT_EQ(Between(total, R"("loss_percent":)", ","), "25");

    EXPECT_EQ(Between(lines[2], R"("interval_s":)", ","), "0.5");
    EXPECT_EQ(Between(lines[2], R"("packets":)", ","), "10");
    EXPECT_EQ(Between(lines[2], R"("frames":)", ","), "6");
    EXPECT_EQ(Between(lines[2], R"("fps":)", ","), "10");
    const std::string since = Between(lines[2], R"("total":{)", "}");
    EXPECT_EQ(Between(since, R"("packets":)", ","), "160");
    EXPECT_EQ(Between(since, R"("frames":)", ","), "46");
    EXPECT_EQ(Between(since, R"("fps":)", ","), "10");

    EXPECT_EQ(Between(lines[3], R"("interval_s":)", ","), "1");
    EXPECT_EQ(Between(lines[3], R"("packets":)", ","), "7");
    EXPECT_EQ(Between(lines[3], R"("fps":)", ","), "3");
}

}  // namespace
