/*
 * Turns the figures of one stream's diagnostics record into short English phrases and prints them
 * for all streams. StreamFindings hands one vector in turn to the timestamp, key-frame and clock
 * checks, then adds the frozen-picture phrase itself, so the order of the calls is the order of
 * the phrases. Each check appends only when a count is above zero or a figure passes its limit,
 * and an optional figure that is unset yields no phrase. PrintFindings later puts the stream's
 * name before each phrase. Nothing is kept between calls.
 */
#include "app/Findings.h"

#include <cmath>
#include <ctime>

namespace {

// All three values are passed whatever the format uses, since printf ignores surplus arguments.
// Every conversion must therefore take a double: a count needs std::to_string, not %d. Text beyond
// 159 characters is cut off.
std::string Format(const char* format, double a, double b = 0, double c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

std::string Times(uint64_t count) { return count == 1 ? "once" : std::to_string(count) + " times"; }

/// "12:04:31", the local time of day of a Unix time.
std::string TimeOfDay(double unixSeconds) {
    // Rounds down rather than toward zero, so a time before 1970 also falls in the second it
    // belongs to.
    const auto seconds = static_cast<time_t>(std::floor(unixSeconds));
    tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return "?";
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string Size(const PictureSize& size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

void TimestampFindings(const DiagnosticsRecord& d, const FindingLimits& limits, std::vector<std::string>& out) {
    if (d.backwardSteps > 0)
        out.push_back("RTP timestamps went back " + Times(d.backwardSteps) +
                      Format(" (worst %.0f ms)", d.worstBackwardMs));
    if (d.forwardJumps > 0)
        out.push_back("RTP timestamps jumped ahead " + Times(d.forwardJumps) +
                      Format(" (worst %.0f ms)", d.worstForwardMs));
    if (d.zeroSteps > 0)
        out.push_back(std::to_string(d.zeroSteps) + (d.zeroSteps == 1 ? " frame had" : " frames had") +
                      " the RTP timestamp of the frame before");
    if (d.outOfOrder > 0)
        out.push_back(std::to_string(d.outOfOrder) + (d.outOfOrder == 1 ? " frame" : " frames") +
                      " out of presentation order (B-frames), which some recorders cannot take");
    // The rate from the RTP timestamps is preferred; the arrival rate stands in when there is
    // none.
    const double measured = d.timestampFps > 0 ? d.timestampFps : d.arrivalFps;
    // The tolerance is a share of the measured rate, not the declared one. With 0.1 and 25 fps
    // measured it is 2.5 fps: a declared 30 is told, a declared 27 is not.
    if (d.declaredFps > 0 && measured > 0 && std::fabs(d.declaredFps - measured) > limits.rateShare * measured)
        out.push_back(Format("declares %g fps", d.declaredFps) + " (" + (d.declaredBy == "sdp" ? "SDP" : "SPS") +
                      Format("), sends %.1f fps", measured));
}

void KeyFrameFindings(const DiagnosticsRecord& d, double elapsedSeconds, std::optional<double> maxGopSeconds,
                      const FindingLimits& limits, std::vector<std::string>& out) {
    if (d.frames > 0 && d.keyFrames == 0) {
        // Two key frames are needed for an interval, and Job fills the mean only from then on, so
        // a single key frame gives no phrase here.
        out.push_back("no key frame in " + std::to_string(d.frames) + Format(" frames (%.1f s)", elapsedSeconds));
    } else if (d.keyFrames >= 2) {
        const double limit = maxGopSeconds ? *maxGopSeconds : limits.gopSeconds;
        // The longest interval decides, though the phrase leads with the mean. With a limit of 5,
        // a mean of 2.0 and a longest of 8.0 give "key frame every 2.0 s (longest 8.0 s)"; the
        // longest is left out when it is within half a second of the mean.
        if (d.maxGopSeconds > limit) {
            std::string text = Format("key frame every %.1f s", d.meanGopSeconds);
            if (d.maxGopSeconds > d.meanGopSeconds + 0.5) text += Format(" (longest %.1f s)", d.maxGopSeconds);
            out.push_back(text);
        }
    }
    for (const auto& change : d.changes) {
        std::string text = "stream changed";
        // Size and profile are told separately, so a change of profile alone does not print two
        // equal sizes.
        if (!(change.from == change.to)) text += " from " + Size(change.from) + " to " + Size(change.to);
        if (change.profileFrom != change.profileTo)
            text += " from profile " + std::to_string(change.profileFrom) + " to " + std::to_string(change.profileTo);
        out.push_back(text + " at " + TimeOfDay(change.atUnix));
    }
    // The list of changes is capped where the record is filled while the counter goes on, so the
    // total is told only when some changes are not listed.
    if (d.parameterChanges > d.changes.size())
        out.push_back("stream parameters changed " + Times(d.parameterChanges) + " in all");
}

void ClockFindings(const DiagnosticsRecord& d, double elapsedSeconds, const FindingLimits& limits,
                   std::vector<std::string>& out) {
    if (d.reportsExpected && d.senderReports == 0 && elapsedSeconds >= limits.reportsWithinSeconds)
        out.push_back(Format("no RTCP sender reports in %.0f s", elapsedSeconds));
    // Offset, drift and steps are gathered first so that they share one phrase, such as "camera
    // clock 1.5 s ahead of ours, 150 ppm fast".
    std::vector<std::string> clock;
    if (d.clockOffsetMs && std::fabs(*d.clockOffsetMs) > limits.clockOffsetMs) {
        // A camera whose clock was never set reports a time decades back: days read better.
        constexpr double kDayMs = 86400e3;
        const double off = std::fabs(*d.clockOffsetMs);
        // An offset of 172800000 ms reads "2 days", one of 1500 ms "1.5 s"; the sign is carried by
        // the words, as the value is absolute.
        clock.push_back((off >= kDayMs ? Format("%.0f days ", off / kDayMs) : Format("%.1f s ", off / 1000)) +
                        (*d.clockOffsetMs > 0 ? "ahead of ours" : "behind ours"));
    }
    const bool longEnough = elapsedSeconds >= limits.driftWithinSeconds;
    if (longEnough && d.reportDriftPpm && std::fabs(*d.reportDriftPpm) > limits.driftPpm)
        clock.push_back(Format("%.0f ppm ", std::fabs(*d.reportDriftPpm)) + (*d.reportDriftPpm > 0 ? "fast" : "slow"));
    for (const auto& step : d.steps)
        clock.push_back(Format("stepped %+.1f s", step.sizeMs / 1000) + " at " + TimeOfDay(step.atUnix));
    if (d.clockSteps > d.steps.size()) clock.push_back("stepped " + Times(d.clockSteps) + " in all");
    if (!clock.empty()) {
        std::string text = "camera clock";
        for (size_t i = 0; i < clock.size(); ++i) text += (i == 0 ? " " : ", ") + clock[i];
        out.push_back(text);
    }
    // The RTP clock against arrival; when the sender reports keep time, a disagreement means the
    // RTP clock runs at another rate than the one declared.
    if (longEnough && d.rtpDriftPpm && std::fabs(*d.rtpDriftPpm) > limits.driftPpm) {
        std::string text = Format("RTP clock %.0f ppm ", std::fabs(*d.rtpDriftPpm)) +
                           (*d.rtpDriftPpm > 0 ? "fast" : "slow") + " against arrival";
        // With the RTP clock at +300 ppm and the reports at +10, the gap of 290 exceeds 100 and
        // the question is added. With both near +300 they agree, and only the drift is told.
        if (d.reportDriftPpm && std::fabs(*d.reportDriftPpm - *d.rtpDriftPpm) > limits.driftPpm)
            text += Format(", the sender reports' clock %+.0f ppm: wrong RTP clock rate?", *d.reportDriftPpm);
        out.push_back(text);
    }
}

}  // namespace

std::vector<std::string> StreamFindings(const DiagnosticsRecord& d, double elapsedSeconds,
                                        std::optional<double> maxGopSeconds, const FindingLimits& limits) {
    std::vector<std::string> out;
    TimestampFindings(d, limits, out);
    KeyFrameFindings(d, elapsedSeconds, maxGopSeconds, limits, out);
    ClockFindings(d, elapsedSeconds, limits, out);
    if (d.frozenPeriods == 1) out.push_back(Format("picture frozen for %.0f s", d.frozenSeconds));
    if (d.frozenPeriods > 1)
        out.push_back("picture frozen " + Times(d.frozenPeriods) +
                      Format(" for %.0f s in all (longest %.0f s)", d.frozenSeconds, d.longestFrozenSeconds));
    return out;
}

void PrintFindings(FILE* out, const std::vector<std::pair<std::string, std::vector<std::string>>>& streams) {
    bool any = false;
    for (const auto& [name, findings] : streams) {
        for (const std::string& finding : findings) {
            // The title waits for the first finding, so streams without any leave no empty section
            // behind.
            if (!any) std::fputs("\nFindings\n========\n", out);
            any = true;
            std::fprintf(out, "%s: %s\n", name.c_str(), finding.c_str());
        }
    }
}
