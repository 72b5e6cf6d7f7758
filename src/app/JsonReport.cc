/*
 * Renders stream records as JSON objects, one to a line, and writes them to the FILE given at
 * construction. The line methods only build text, and the Write methods pass it to WriteLine,
 * which ends and flushes it. Interval lines also need state: `previous` holds each job's
 * statistics and time as of its last interval, and WriteInterval reads that entry, then replaces
 * it. Most values that are not known are written as null, so their keys stay in place, while the
 * monitor's part appears only for records that have one.
 */
#include "app/JsonReport.h"

#include <algorithm>
#include <cmath>

#include "app/Report.h"
#include "common/JsonWriter.h"
#include "common/OutputLines.h"
#include "common/TimeHelpers.h"

namespace {

// Digits kept after the point: microseconds for times, more than any rate can tell.
constexpr double kMicro = 1e6;
constexpr double kThousandth = 1e3;

// `scale` is a power of ten, not a number of digits: with 1e3, 12.34567 becomes round(12345.67) /
// 1e3 = 12.346.
double Round(double value, double scale) { return std::round(value * scale) / scale; }
// Needs no rounding, as whole microseconds give at most three decimals: 1500 becomes 1.5.
double Milliseconds(int64_t microseconds) { return static_cast<double>(microseconds) / 1000.0; }
/// A time in microseconds where -1 (or less) means "not known".
void OptionalMilliseconds(JsonWriter& json, const char* name, int64_t microseconds) {
    // Zero is a known time and stays a number; only negative values become null.
    json.Key(name);
    microseconds < 0 ? json.Null() : json.Number(Milliseconds(microseconds));
}
// Goes through fractional milliseconds, so a difference of 1500.25 ms comes out as 1.50025.
double Seconds(const timespec& from, const timespec& to) {
    return Round(DiffTimespec(from, to).FractionalMilliseconds() / 1000.0, kMicro);
}

// Expects the caller to have just opened the object, so that these fields lead every kind of line
// and a reader can tell the kind by "type" before the rest.
void Header(JsonWriter& json, const char* type, const StreamRecord& record) {
    json.Field("schema", JsonReport::kSchema)
        .Field("type", type)
        .Field("job", record.job)
        .Field("host", record.host)
        .Field("url", record.url);
}

/// Counters that add up over time, as differences or as totals.
void Counts(JsonWriter& json, const StreamStatistics& now, const StreamStatistics& before) {
    // Passing a default StreamStatistics as `before` gives the totals. WriteInterval passes the
    // job's previous statistics instead, after checking that packets, frames and bytes have not
    // gone down.
    json.Field("packets", now.packets - before.packets)
        .Field("lost", now.lostPackets - before.lostPackets)
        .Field("late", now.latePackets - before.latePackets)
        .Field("duplicates", now.duplicatePackets - before.duplicatePackets)
        .Field("stray", now.strayPackets - before.strayPackets)
        .Field("frames", now.frames - before.frames)
        .Field("broken_frames", now.brokenFrames - before.brokenFrames)
        .Field("key_frames", now.keyFrames - before.keyFrames)
        .Field("decode_errors", now.decodeErrors - before.decodeErrors)
        .Field("bytes", now.bytes - before.bytes)
        .Field("kernel_drops", now.kernelDrops - before.kernelDrops);
}

// Loss keeps six digits because small shares matter: 0.0001 percent would be rounded to 0 with the
// three digits used for the other two.
void Rates(JsonWriter& json, const StreamFigures& figures) {
    json.Field("fps", Round(figures.fps, kThousandth))
        .Field("bitrate_kbps", Round(figures.bitrateKbps, kThousandth))
        .Field("loss_percent", Round(figures.lossPercent, kMicro));
}

/// A monotonic time as seconds since the epoch, by the offset between the two clocks.
void OptionalSeconds(JsonWriter& json, const char* name, double seconds) {
    // The value is written as it comes, without any clock conversion; a negative one means not
    // known.
    json.Key(name);
    seconds < 0 ? json.Null() : json.Number(Round(seconds, kMicro));
}

// Adds the key to whatever object is open: inside "monitor" on stream lines, at the top level on
// event lines. An empty list still gives an empty object.
void Labels(JsonWriter& json, const std::vector<std::pair<std::string, std::string>>& labels) {
    json.Key("labels").BeginObject();
    for (const auto& [name, value] : labels) json.Field(name.c_str(), value);
    json.EndObject();
}

void Monitor(JsonWriter& json, const MonitorRecord& monitor) {
    json.Key("monitor").BeginObject();
    json.Field("up", monitor.up).Field("since_unix", Round(monitor.sinceUnix, kThousandth));
    json.Key("cause");
    // An empty cause and a status of 0 both mean that there is nothing to tell, hence null instead
    // of "" or 0.
    monitor.cause.empty() ? json.Null() : json.String(monitor.cause);
    json.Key("status");
    monitor.status == 0 ? json.Null() : json.Integer(monitor.status);
    json.Field("fps", Round(monitor.fps, kThousandth)).Field("reconnects", monitor.reconnects);
    OptionalSeconds(json, "last_frame_age_s", monitor.lastFrameAgeSeconds);
    json.Field("outages", monitor.outages).Field("down_s", Round(monitor.downSeconds, kThousandth));
    json.Key("break_ages_s").BeginArray();
    for (double age : monitor.breakAges) json.Number(Round(age, kThousandth));
    json.EndArray();
    Labels(json, monitor.labels);
    json.EndObject();
}

// The caller decides what counts as known, because the mark for a missing value differs: rates
// must be above 0, intervals may be 0 but not negative.
void OptionalNumber(JsonWriter& json, const char* name, double value, bool known) {
    json.Key(name);
    known ? json.Number(Round(value, kThousandth)) : json.Null();
}

// The 0 is only a filler for an empty optional; `known` is false then, so null is written and the
// 0 never shows.
void OptionalNumber(JsonWriter& json, const char* name, const std::optional<double>& value) {
    OptionalNumber(json, name, value.value_or(0), value.has_value());
}

std::string SizeText(const PictureSize& size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

/// What the frames and the sender reports tell: four objects, totals of the run so far.
void Diagnostics(JsonWriter& json, const DiagnosticsRecord& d) {
    // Adds its four keys to the object the caller has open: the line itself in StreamLine, "total"
    // in WriteInterval, since these figures are not differences.
    json.Key("timestamps").BeginObject();
    json.Field("normal", d.normalSteps)
        .Field("zero", d.zeroSteps)
        .Field("backward", d.backwardSteps)
        .Field("forward_jumps", d.forwardJumps)
        .Field("out_of_order", d.outOfOrder)
        .Field("worst_backward_ms", Round(d.worstBackwardMs, kThousandth))
        .Field("worst_forward_ms", Round(d.worstForwardMs, kThousandth));
    // A frame rate of 0 says nothing about a stream, so it is treated as not known here and in the
    // two rates below.
    OptionalNumber(json, "declared_fps", d.declaredFps, d.declaredFps > 0);
    json.Key("declared_by");
    d.declaredBy.empty() ? json.Null() : json.String(d.declaredBy);
    OptionalNumber(json, "timestamp_fps", d.timestampFps, d.timestampFps > 0);
    OptionalNumber(json, "arrival_fps", d.arrivalFps, d.arrivalFps > 0);
    json.EndObject();

    // Key-frame intervals; the count of key frames is the stream's "key_frames".
    json.Key("gop").BeginObject();
    // Unlike the rates above, 0 is kept as a value here; only a negative number marks an interval
    // that is not known.
    OptionalNumber(json, "interval_frames_mean", d.meanGopFrames, d.meanGopFrames >= 0);
    OptionalNumber(json, "interval_frames_max", d.maxGopFrames, d.maxGopFrames >= 0);
    OptionalNumber(json, "interval_s_mean", d.meanGopSeconds, d.meanGopSeconds >= 0);
    OptionalNumber(json, "interval_s_max", d.maxGopSeconds, d.maxGopSeconds >= 0);
    // The count has its own field and is not taken from the length of the "changes" list.
    json.Field("parameter_changes", d.parameterChanges);
    json.Key("changes").BeginArray();
    for (const auto& change : d.changes) {
        json.BeginObject()
            .Field("time_unix", Round(change.atUnix, kThousandth))
            .Field("from", SizeText(change.from))
            .Field("to", SizeText(change.to))
            .Field("profile_from", change.profileFrom)
            .Field("profile_to", change.profileTo)
            .EndObject();
    }
    json.EndArray();
    json.EndObject();

    json.Key("camera_clock").BeginObject();
    json.Field("sender_reports", d.senderReports);
    OptionalNumber(json, "first_report_s", d.firstReportSeconds, d.firstReportSeconds >= 0);
    OptionalNumber(json, "report_interval_s", d.meanReportIntervalSeconds, d.meanReportIntervalSeconds >= 0);
    // Offset and drift can lie on either side of zero, so no number could mark them as missing.
    // They use the overload for optionals, and a negative value stays a number.
    OptionalNumber(json, "offset_ms", d.clockOffsetMs);
    OptionalNumber(json, "drift_ppm", d.reportDriftPpm);
    OptionalNumber(json, "rtp_drift_ppm", d.rtpDriftPpm);
    json.Field("steps", d.clockSteps);
    json.Key("step_list").BeginArray();
    for (const auto& step : d.steps) {
        json.BeginObject()
            .Field("time_unix", Round(step.atUnix, kThousandth))
            .Field("size_ms", Round(step.sizeMs, kThousandth))
            .EndObject();
    }
    json.EndArray();
    json.EndObject();

    json.Key("frozen").BeginObject();
    json.Field("periods", d.frozenPeriods)
        .Field("seconds", Round(d.frozenSeconds, kThousandth))
        .Field("longest_s", Round(d.longestFrozenSeconds, kThousandth));
    json.EndObject();
}

}  // namespace

const char* Name(SessionError::Action action) {
    switch (action) {
    case SessionError::Action::Retry: return "retry";
    case SessionError::Action::GaveUp: return "gave_up";
    case SessionError::Action::Stopped: return "stopped";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets
    // compilers warn when a new action is left out.
    return "?";
}

// runStart is the zero of "time_s", and also the start of a job's first interval while its stream
// has no start time.
JsonReport::JsonReport(FILE* out, const timespec& runStart) : out(out), runStart(runStart) {}

// Builds the totals of the whole run. It does not touch `previous`, so a stream line can be made
// at any time without shifting the intervals.
std::string JsonReport::StreamLine(const StreamRecord& record, const timespec& now) {
    const StreamStatistics& s = record.statistics;
    const StreamFigures figures = ComputeFigures(s, now);
    JsonWriter json;
    json.BeginObject();
    Header(json, "stream", record);
    json.Field("transport", record.transport);
    if (record.codec.empty()) {
        json.Key("codec").Null();
    } else {
        json.Field("codec", record.codec);
    }
    if (record.picture) {
        json.Field("width", record.picture->width).Field("height", record.picture->height);
    } else {
        json.Key("width").Null().Key("height").Null();
    }
    json.Field("elapsed_s", figures.elapsedSeconds);
    Counts(json, s, StreamStatistics{});
    Rates(json, figures);
    // A flag is needed because 0 is a valid RTP sequence number and cannot stand for "none seen".
    if (s.sequenceSeen) {
        json.Field("first_sequence", s.firstSequence).Field("highest_sequence", s.extendedHighestSequence);
    } else {
        json.Key("first_sequence").Null().Key("highest_sequence").Null();
    }
    json.Field("sequence_restarts", s.sequenceRestarts).Field("jitter_ms", Round(s.jitterMs, kThousandth));
    OptionalMilliseconds(json, "first_frame_ms", s.firstFrameUs);
    OptionalMilliseconds(json, "first_key_frame_ms", s.firstKeyFrameUs);
    OptionalMilliseconds(json, "rtsp_describe_ms", record.rtsp.describeUs);
    OptionalMilliseconds(json, "rtsp_setup_ms", record.rtsp.setupUs);
    OptionalMilliseconds(json, "rtsp_play_ms", record.rtsp.playUs);
    json.Field("largest_gap_ms", Milliseconds(s.largestFrameGapUs));
    json.Key("clock_drift_ppm");
    // As with the sequence numbers, a drift of 0 is a real result, so the flag and not the value
    // decides on null.
    s.clockDriftKnown ? json.Number(Round(s.clockDriftPpm, kThousandth)) : json.Null();
    json.Field("retries", record.retries);
    json.Key("errors").BeginArray();
    for (const SessionError& error : record.errors) {
        json.BeginObject().Field("curl_code", error.curlCode);
        json.Key("status");
        // Only the status turns to null at 0; a curl_code of 0 stays a number.
        error.status == 0 ? json.Null() : json.Integer(error.status);
        json.Field("action", Name(error.action)).EndObject();
    }
    json.EndArray();
    json.Key("restarts").BeginArray();
    for (const StreamRestart& restart : record.restarts) {
        json.BeginObject().Field("at_ms", Milliseconds(restart.sinceStartUs)).Field("cause", restart.cause).EndObject();
    }
    json.EndArray();
    Diagnostics(json, record.diagnostics);
    if (record.monitor) Monitor(json, *record.monitor);
    json.EndObject();
    return json.Text();
}

// `realtimeOffset` must belong to the clock that event.at and event.since were taken from, as both
// are converted to Unix time with it.
std::string JsonReport::EventLine(const StreamRecord& record, const OutageEvent& event,
                                  const timespec& realtimeOffset) {
    JsonWriter json;
    json.BeginObject();
    Header(json, "event", record);
    json.Field("event", event.down ? "down" : "up")
        .Field("time_unix", Round(UnixSeconds(event.at, realtimeOffset), kThousandth))
        .Field("since_unix", Round(UnixSeconds(event.since, realtimeOffset), kThousandth))
        .Field("duration_s", Round(event.durationSeconds, kThousandth))
        .Field("cause", Name(event.cause));
    json.Key("status");
    event.status == 0 ? json.Null() : json.Integer(event.status);
    if (record.monitor) Labels(json, record.monitor->labels);
    json.EndObject();
    return json.Text();
}

// Shares the type "event" with outages and clock steps; "event" tells them apart, and "state" says
// whether the freeze began or ended.
std::string JsonReport::FrozenLine(const StreamRecord& record, const FrozenPicture::Event& event,
                                   const timespec& realtimeOffset) {
    JsonWriter json;
    json.BeginObject();
    Header(json, "event", record);
    json.Field("event", "frozen")
        .Field("state", event.frozen ? "start" : "end")
        .Field("time_unix", Round(UnixSeconds(event.at, realtimeOffset), kThousandth))
        .Field("since_unix", Round(UnixSeconds(event.since, realtimeOffset), kThousandth))
        .Field("duration_s", Round(event.durationSeconds, kThousandth));
    if (record.monitor) Labels(json, record.monitor->labels);
    json.EndObject();
    return json.Text();
}

// Takes no offset, because atUnix is already Unix time. The sign of sizeMs is kept through the
// rounding.
std::string JsonReport::ClockStepLine(const StreamRecord& record, double atUnix, double sizeMs) {
    JsonWriter json;
    json.BeginObject();
    Header(json, "event", record);
    json.Field("event", "clock_step")
        .Field("time_unix", Round(atUnix, kThousandth))
        .Field("size_ms", Round(sizeMs, kThousandth));
    if (record.monitor) Labels(json, record.monitor->labels);
    json.EndObject();
    return json.Text();
}

void JsonReport::WriteClockStep(const StreamRecord& record, double atUnix, double sizeMs) {
    WriteLine(ClockStepLine(record, atUnix, sizeMs));
}

void JsonReport::WriteFrozen(const StreamRecord& record, const FrozenPicture::Event& event,
                             const timespec& realtimeOffset) {
    WriteLine(FrozenLine(record, event, realtimeOffset));
}

void JsonReport::WriteEvent(const StreamRecord& record, const OutageEvent& event, const timespec& realtimeOffset) {
    WriteLine(EventLine(record, event, realtimeOffset));
}

void JsonReport::WriteStream(const StreamRecord& record, const timespec& now) { WriteLine(StreamLine(record, now)); }

// Writes what changed since the job's last interval line, with the totals under "total", and then
// makes the present state the base of the next one. Calling it for a job therefore always ends
// that job's current interval.
void JsonReport::WriteInterval(const StreamRecord& record, const timespec& now) {
    const StreamStatistics& s = record.statistics;
    auto found = previous.find(record.job);
    // Counts that went down belong to a parser made afresh: they reach back to its start.
    const bool fresh = found == previous.end() || s.packets < found->second.statistics.packets ||
                       s.frames < found->second.statistics.frames || s.bytes < found->second.statistics.bytes;
    // A job seen for the first time, or one whose counts fell, is compared with empty statistics.
    // With 5000 packets last time and 120 now, the line says 120 and not -4880.
    if (fresh) {
        Previous first;
        // A tv_sec of 0 means that the stream has not started yet.
        first.time = s.start.tv_sec != 0 ? s.start : runStart;
        found = previous.insert_or_assign(record.job, first).first;
    }
    const Previous& before = found->second;
    // The rates are measured from the start (the job's first frame) on: an interval that holds
    // it reaches back only that far.
    const timespec from = NotLater(s.start, before.time) ? before.time : s.start;

    // Figures for the interval come from the same ComputeFigures as the totals, so the copy is cut
    // down to look like a stream that ran from `from` to `now`.
    StreamStatistics slice = s;  // the interval's own counts, for the rates
    slice.start = from;
    slice.stop = now;
    slice.packets -= before.statistics.packets;
    slice.lostPackets -= before.statistics.lostPackets;
    // The first interval's rates begin at the stream's start, as the totals' do.
    slice.frames -= std::min(s.frames, std::max(before.statistics.frames, s.framesBeforeStart));
    // Whichever base is larger is taken off. With 10000 bytes, 4000 of them before the start, a
    // first interval keeps 6000; at the next one the previous 10000 is the larger and is used. The
    // min stops the result at 0.
    slice.bytes -= std::min(s.bytes, std::max(before.statistics.bytes, s.bytesBeforeStart));
    // Already taken off above, so they must not be deducted from the slice a second time.
    slice.framesBeforeStart = slice.bytesBeforeStart = 0;

    JsonWriter json;
    json.BeginObject();
    Header(json, "interval", record);
    json.Field("time_s", Seconds(runStart, now)).Field("interval_s", Seconds(from, now));
    // Uses the full statistics and not the slice: a first interval's counts include frames and
    // bytes from before the start, which its rates leave out.
    Counts(json, s, before.statistics);
    Rates(json, ComputeFigures(slice, now));
    // Both are the stream's present values, not differences over the interval.
    json.Field("jitter_ms", Round(s.jitterMs, kThousandth)).Field("largest_gap_ms", Milliseconds(s.largestFrameGapUs));
    json.Key("total").BeginObject();
    json.Field("elapsed_s", ComputeFigures(s, now).elapsedSeconds);
    Counts(json, s, StreamStatistics{});
    Rates(json, ComputeFigures(s, now));
    Diagnostics(json, record.diagnostics);
    json.EndObject();
    json.EndObject();
    WriteLine(json.Text());

    // Must come after the line is built: `before` refers to this same entry, and storing earlier
    // would make every difference 0.
    found->second.statistics = s;
    found->second.time = now;
}

// Flushing after the newline lets a program reading the output get each record whole as soon as it
// is written.
void JsonReport::WriteLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    FlushLines(out);
}
