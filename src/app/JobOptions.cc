#include "app/JobOptions.h"

#include <tuple>

namespace {

auto Fields(const JobOptions& o) {
    const StreamSpecification& s = o.stream;
    return std::tie(o.frameLimit, o.resolution, o.framerate, o.compression, o.encoding, o.targetBitrate, o.maxBitrate,
                    o.bitratePriority, o.gopLength, s.transport, s.mediaName, s.multicastAddress, s.multicastPort,
                    o.path, o.fileName, o.user, o.password, o.rtspPort, o.analysers, o.frameMonitor, o.tag, o.url,
                    o.reorderWindowMs, o.frozenAfterSeconds);
}

// A field added to JobOptions or StreamSpecification changes these sizes: add it to Fields()
// too, or a job whose new option changed would be kept running with the old one.
static_assert(sizeof(JobOptions) == 368, "a JobOptions field is missing from Fields()");
static_assert(sizeof(StreamSpecification) == 56, "a StreamSpecification field is missing from Fields()");

}  // namespace

bool operator==(const JobOptions& a, const JobOptions& b) { return Fields(a) == Fields(b); }
