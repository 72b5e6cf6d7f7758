/*
 * Turns stream snapshots and process figures into one Prometheus scrape text. Constant tables
 * drive the per-stream part: a row names a family and says where in a snapshot its figure comes
 * from, so a new stream figure needs little more than a new row. MetricsText walks the tables
 * family by family and puts the stream's ready-made labels in front of the value. A row's function
 * may refuse a figure as not known, and the line begun for it is then cut off again. The append
 * helpers write to the end of the caller's string, and nothing is kept between calls.
 */
#include "monitor/MetricsText.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "common/TextHelpers.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
// The names in both per-stream tables start after this prefix; the process families at the end of
// MetricsText spell theirs out in full.
constexpr std::string_view kStreamPrefix = "vidsonde_stream_";

// The largest value, 18446744073709551615, has 20 digits, so 24 bytes always suffice and the
// result needs no error check. to_chars writes no terminating zero, hence the append up to
// result.ptr.
void AppendCount(std::string& out, uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

/// Appends the stream's figure; false when it is not known and the series is left out.
using Figure = bool (*)(const StreamSnapshot&, std::string&);

// The field is a template argument, so that each instantiation is a plain function whose address
// fits Figure and can stand in a constexpr table. A counter is always known: 0 is written as a
// sample, not left out.
template <uint64_t StreamSnapshot::*field>
bool Count(const StreamSnapshot& stream, std::string& out) {
    AppendCount(out, stream.*field);
    return true;
}

/// The snapshot gives a figure it does not know as a value below zero.
template <double StreamSnapshot::*field>
bool KnownGauge(const StreamSnapshot& stream, std::string& out) {
    if (stream.*field < 0) return false;
    AppendSampleValue(out, stream.*field);
    return true;
}

bool Up(const StreamSnapshot& stream, std::string& out) {
    out += stream.up ? '1' : '0';
    return true;
}

// A drift may rightly be negative, so a value below zero cannot stand for "not known" here as it
// does in KnownGauge; the flag decides instead.
bool ClockDrift(const StreamSnapshot& stream, std::string& out) {
    if (!stream.clockDriftKnown) return false;
    AppendSampleValue(out, stream.clockDriftPpm);
    return true;
}

/// A figure that is only known when its flag says so.
template <bool StreamSnapshot::*known, double StreamSnapshot::*field>
bool FlaggedGauge(const StreamSnapshot& stream, std::string& out) {
    if (!(stream.*known)) return false;
    AppendSampleValue(out, stream.*field);
    return true;
}

// For figures in seconds that have no unknown state: whatever the field holds is written, 0
// included.
template <double StreamSnapshot::*field>
bool Value(const StreamSnapshot& stream, std::string& out) {
    AppendSampleValue(out, stream.*field);
    return true;
}

bool Frozen(const StreamSnapshot& stream, std::string& out) {
    out += stream.frozen ? '1' : '0';
    return true;
}

// One row of the table below. The views refer to string literals, so they stay valid for the whole
// run. `figure` is called when the line already ends in "} ", and it must add the bare value
// without a line feed.
struct Family {
    std::string_view name;  // after kStreamPrefix
    std::string_view type;
    std::string_view help;
    Figure figure;
};

/// The families of a stream, in the order of the scrape.
constexpr Family kStreamFamilies[] = {
    {"up", "gauge", "1 while the stream delivers frames, 0 while it is down.", Up},
    {"packets_total", "counter", "Packets received.", Count<&StreamSnapshot::packets>},
    {"lost_packets_total", "counter", "Packets that never arrived, by their sequence numbers.",
     Count<&StreamSnapshot::lostPackets>},
    {"late_packets_total", "counter", "Packets that arrived after a later one.", Count<&StreamSnapshot::latePackets>},
    {"duplicate_packets_total", "counter", "Packets that arrived more than once.",
     Count<&StreamSnapshot::duplicatePackets>},
    {"frames_total", "counter", "Frames completed.", Count<&StreamSnapshot::frames>},
    {"broken_frames_total", "counter", "Frames with parts missing or damaged.", Count<&StreamSnapshot::brokenFrames>},
    {"key_frames_total", "counter", "Key frames completed.", Count<&StreamSnapshot::keyFrames>},
    {"bytes_total", "counter", "Payload bytes received.", Count<&StreamSnapshot::bytes>},
    {"decode_errors_total", "counter", "Errors the decoder reported.", Count<&StreamSnapshot::decodeErrors>},
    {"kernel_drops_total", "counter", "Packets the kernel dropped before they were read (socket buffer full).",
     Count<&StreamSnapshot::kernelDrops>},
    {"jitter_seconds", "gauge", "Interarrival jitter of the RTP packets (RFC 3550).",
     KnownGauge<&StreamSnapshot::jitterSeconds>},
    {"frame_interval_max_seconds", "gauge", "Longest time between two frames since the previous publication.",
     KnownGauge<&StreamSnapshot::frameIntervalMaxSeconds>},
    {"last_frame_age_seconds", "gauge", "Time since the last complete frame.",
     KnownGauge<&StreamSnapshot::lastFrameAgeSeconds>},
    {"fps", "gauge", "Frames per second over the last 10 seconds.", KnownGauge<&StreamSnapshot::fps>},
    {"session_age_seconds", "gauge", "Time since the current session was set up.",
     KnownGauge<&StreamSnapshot::sessionAgeSeconds>},
    {"first_frame_seconds", "gauge", "Time from connecting to the first frame of the current session.",
     KnownGauge<&StreamSnapshot::firstFrameSeconds>},
    {"clock_drift_ppm", "gauge", "Drift of the camera's media clock against the local clock, parts per million.",
     ClockDrift},
    {"down_seconds_total", "counter", "Time the stream spent down.", Value<&StreamSnapshot::downSecondsTotal>},
    {"timestamp_backward_total", "counter", "Frames whose RTP timestamp went back (B-frames not counted).",
     Count<&StreamSnapshot::timestampBackward>},
    {"timestamp_jumps_total", "counter", "Frames whose RTP timestamp leapt more than 4 frame intervals ahead.",
     Count<&StreamSnapshot::timestampJumps>},
    {"timestamp_repeats_total", "counter", "Frames with the RTP timestamp of the frame before.",
     Count<&StreamSnapshot::timestampRepeats>},
    {"out_of_order_frames_total", "counter", "Frames sent before frames they follow in presentation order (B-frames).",
     Count<&StreamSnapshot::outOfOrderFrames>},
    {"key_frame_interval_max_seconds", "gauge", "Longest time between two key frames, the current interval included.",
     KnownGauge<&StreamSnapshot::keyFrameIntervalMaxSeconds>},
    {"sender_reports_total", "counter", "RTCP sender reports of the camera.", Count<&StreamSnapshot::senderReports>},
    {"camera_clock_offset_seconds", "gauge",
     "The camera's wall clock minus ours at its latest sender report, the report's travel time included.",
     FlaggedGauge<&StreamSnapshot::cameraClockKnown, &StreamSnapshot::cameraClockOffsetSeconds>},
    {"camera_clock_drift_ppm", "gauge",
     "Drift of the camera's wall clock (its sender reports) against ours, parts per million; positive when fast.",
     FlaggedGauge<&StreamSnapshot::cameraDriftKnown, &StreamSnapshot::cameraDriftPpm>},
    {"camera_clock_steps_total", "counter", "Steps of the camera's wall clock against its media clock beyond 100 ms.",
     Count<&StreamSnapshot::cameraClockSteps>},
    {"frozen", "gauge", "1 while the picture has not changed for the frozen-after time, else 0.", Frozen},
    {"frozen_seconds_total", "counter", "Time the picture spent frozen.", Value<&StreamSnapshot::frozenSecondsTotal>},
};

// A family with one series per stream and cause. `counts` selects the snapshot's array, which is
// indexed by the numeric value of OutageCause; the type is not stored because MetricsText writes
// "counter" for these rows.
struct CauseFamily {
    std::string_view name;
    std::string_view help;
    const std::array<uint64_t, kOutageCauseCount> StreamSnapshot::*counts;
};

constexpr CauseFamily kCauseFamilies[] = {
    {"reconnects_total", "Connections made again, by the cause that ended the one before.",
     &StreamSnapshot::reconnects},
    {"outages_total", "Times the stream went down, by cause.", &StreamSnapshot::outages},
};

// `help` goes out unescaped, so a text in the tables must hold no backslash and no line feed: a
// line feed would end the HELP line early and leave the rest as a broken line of its own.
void AppendHeader(std::string& out, std::string_view prefix, std::string_view name, std::string_view type,
                  std::string_view help) {
    out.append("# HELP ").append(prefix).append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(prefix).append(name).append(" ").append(type).append("\n");
}

// Only the value is escaped. The name is written as it is and must already be a valid label name.
void AppendLabel(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append("=");
    AppendLabelValue(out, value);
}

/// A target label named like one of ours would make a series with the name twice, which a
/// scraper refuses; it keeps its value under the prefix Prometheus itself uses for such clashes.
bool ClashesWithOwnLabel(std::string_view name) { return name == "camera" || name == "url" || name == "cause"; }

/// The labels of a stream's series, without braces: `camera="...",url="..."` and the target's.
std::string StreamLabels(const StreamSnapshot& stream) {
    std::string labels;
    AppendLabel(labels, "camera", stream.camera);
    labels += ',';
    AppendLabel(labels, "url", stream.url);
    for (const auto& [name, value] : stream.labels) {
        labels += ',';
        // A target label camera="x" goes out as exported_camera="x", beside the camera label
        // written above.
        if (ClashesWithOwnLabel(name)) labels += "exported_";
        AppendLabel(labels, name, value);
    }
    return labels;
}

}  // namespace

void AppendLabelValue(std::string& out, std::string_view value) {
    out += '"';
    size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        // char may be signed, in which case the bytes from 0x80 up are negative and would pass for
        // ASCII without the cast.
        if (static_cast<unsigned char>(c) < 0x80) {
            switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
            }
            ++i;
            continue;
        }
        // The length is measured on the rest of the value, so a sequence cut short by its end is
        // seen as such. On 0 only one byte is replaced and the scan goes on with the next, which
        // keeps the good text after a bad byte: an "a", a stray 0xFF and a "b" become "a", U+FFFD,
        // "b".
        const size_t length = Utf8SequenceLength(value.substr(i));
        if (length == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(value.substr(i, length));
            i += length;
        }
    }
    out += '"';
}

void AppendSampleValue(std::string& out, double value) {
    // to_chars would write "nan" and "inf"; the values that are not finite are spelled here the
    // way the exposition format documents them.
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        // The shortest text that reads back as the same double; never a locale's decimal comma.
        char buffer[32];
        // The longest shortest form of a double, such as -2.2250738585072014e-308, takes 24
        // characters, so 32 are enough. Large round values may come out with an exponent: 1000000
        // is written as 1e+06, which scrapers read as the same number.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, result.ptr);
    }
}

std::string MetricsText(const std::vector<StreamSnapshot>& streams, const ProcessSnapshot& process) {
    // A stream's labels are the same in all its series, so they are built and escaped once.
    // labels[i] belongs to streams[i]; the loops below rely on the two having the same order and
    // length.
    std::vector<std::string> labels;
    labels.reserve(streams.size());
    for (const StreamSnapshot& stream : streams) labels.push_back(StreamLabels(stream));

    std::string out;
    size_t labelBytes = 0;
    for (const std::string& text : labels) labelBytes += text.size();
    // Only an estimate to save reallocations: the labels of all streams recur once per family and
    // once per cause in the two cause families, which is what the 2 counts. If it falls short, the
    // string grows and the text is the same.
    out.reserve(4096 + (labelBytes + 48) * (std::size(kStreamFamilies) + 2 * kOutageCauseCount));

    // Families outside, streams inside: the format wants all samples of a family in one group
    // under its header, so the loops cannot be swapped.
    for (const Family& family : kStreamFamilies) {
        AppendHeader(out, kStreamPrefix, family.name, family.type, family.help);
        for (size_t i = 0; i < streams.size(); ++i) {
            // The name and labels are written before it is known whether there is a value. When
            // fps is -1, say, KnownGauge returns false and the resize takes the line back to here;
            // a figure function may therefore not touch what was in `out` before. The family's
            // header stays, even with no sample under it.
            const size_t start = out.size();
            out.append(kStreamPrefix).append(family.name).append("{").append(labels[i]).append("} ");
            if (family.figure(streams[i], out)) {
                out += '\n';
            } else {
                out.resize(start);
            }
        }
    }
    for (const CauseFamily& family : kCauseFamilies) {
        AppendHeader(out, kStreamPrefix, family.name, "counter", family.help);
        for (size_t i = 0; i < streams.size(); ++i) {
            const auto& counts = streams[i].*family.counts;
            for (size_t cause = 0; cause < kOutageCauseCount; ++cause) {
                out.append(kStreamPrefix).append(family.name).append("{").append(labels[i]).append(",cause=");
                // The index is cast straight to the enumerator, so the causes must be numbered
                // from 0 without gaps. Name has to give each of them a different text, or two
                // samples would claim the same series.
                AppendLabelValue(out, Name(static_cast<OutageCause>(cause)));
                out += "} ";
                AppendCount(out, counts[cause]);
                out += '\n';
            }
        }
    }

    // From here on the figures belong to the process, so they carry no stream labels and are
    // written even when `streams` is empty.
    AppendHeader(out, "", "vidsonde_streams", "gauge", "Streams monitored.");
    out += "vidsonde_streams ";
    AppendCount(out, process.streams);
    out += '\n';
    AppendHeader(out, "", "vidsonde_output_lines_dropped_total", "counter",
                 "Output lines dropped because their output could not keep up.");
    out += "vidsonde_output_lines_dropped_total ";
    AppendCount(out, process.outputLinesDropped);
    out += '\n';
    AppendHeader(out, "", "vidsonde_build_info", "gauge",
                 "The version and revision vidsonde was built from; always 1.");
    out += "vidsonde_build_info{";
    AppendLabel(out, "version", process.version);
    out += ',';
    AppendLabel(out, "revision", process.revision);
    // The information is in the labels; the constant 1 lets queries join them onto other series by
    // multiplication.
    out += "} 1\n";
    return out;
}
