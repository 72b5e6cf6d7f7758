#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/StreamRecord.h"

/// Limits beyond which a figure is worth a person's attention; below them a camera is as good
/// as cameras come, so a clean camera gets no finding at all.
struct FindingLimits {
    /// Longer key-frame intervals make a viewer or recorder wait that long for a picture.
    double gopSeconds = 5;
    /// A declared frame rate this far (as a share) from the measured one.
    double rateShare = 0.1;
    /// Without sender reports for this long (the RFC's interval is 5 s, randomised up to 1.5x),
    /// the camera sends none.
    double reportsWithinSeconds = 15;
    double clockOffsetMs = 1000;
    /// Crystal clocks keep within about 50 ppm.
    double driftPpm = 100;
    /// Shorter runs are too short to tell drift from a camera or network settling in: a few ms
    /// of backlog at the start is 200 ppm over 20 s.
    double driftWithinSeconds = 50;
};

/// What a person should know about one stream, one short phrase each (without the stream's
/// name); empty when all is well. `elapsedSeconds` is how long the stream ran; `maxGopSeconds`
/// the --max-gop limit if given.
std::vector<std::string> StreamFindings(const DiagnosticsRecord& diagnostics, double elapsedSeconds,
                                        std::optional<double> maxGopSeconds, const FindingLimits& limits = {});

/// The section after the closing table: a title, then "NAME: phrase" per finding, streams in
/// the order given. Nothing at all when no stream has a finding.
void PrintFindings(FILE* out, const std::vector<std::pair<std::string, std::vector<std::string>>>& streams);
